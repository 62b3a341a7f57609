/*
 * Wraps dlopen, dlsym and dlclose, turning a failed load or lookup into std::system_error with the
 * loader's own text.
 */
#include "platform/dynamic_library.hpp"

#include <cerrno>
#include <system_error>

#include <dlfcn.h>

namespace zepra::platform {
namespace {

// dlerror clears its message as it returns it, so this gives the reason only once per failure.
std::string loader_error() {
  const char* text = ::dlerror();
  return text ? text : "unknown loader failure";
}

}  // namespace

DynamicLibrary DynamicLibrary::load(const std::filesystem::path& path) {
  ::dlerror();
  // RTLD_LOCAL keeps the library's symbols out of the symbol resolution of libraries loaded later.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    throw std::system_error(ENOENT, std::generic_category(),
                            "cannot load " + path.string() + ": " + loader_error());
  }
  return DynamicLibrary(path, handle);
}

void* DynamicLibrary::symbol(const std::string& name) const {
  // A moved-from object holds a null handle and ends here.
  if (!handle_) throw std::system_error(EBADF, std::generic_category(), "no library loaded");
  ::dlerror();
  void* address = ::dlsym(handle_, name.c_str());
  if (!address) {
    throw std::system_error(ENOENT, std::generic_category(),
                            path_.string() + " has no symbol " + name + ": " + loader_error());
  }
  return address;
}

void DynamicLibrary::reset() noexcept {
  if (handle_) ::dlclose(handle_);
  handle_ = nullptr;
}

}  // namespace zepra::platform
