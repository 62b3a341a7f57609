/*
 * Loads a DLL, finds its exported symbols and releases it, turning failed loads and lookups into
 * std::system_error. The module handle from load is kept in the returned object, where symbol and
 * reset use it; an address from symbol must not be used after the library is unloaded.
 */
#include "platform/dynamic_library.hpp"

#include <system_error>

#include "platform/win32/wincompat.hpp"

namespace zepra::platform {
namespace {

[[noreturn]] void throw_last_error(const std::string& what) {
  const DWORD error = ::GetLastError();
  throw std::system_error(static_cast<int>(error), std::system_category(),
                          what + ": " + std::system_category().message(static_cast<int>(error)));
}

}  // namespace

// Pass an absolute path, which LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR needs to determine the library's
// directory.
DynamicLibrary DynamicLibrary::load(const std::filesystem::path& path) {
  // Dependencies are looked up beside the library first, not in the working
  // directory.
  HMODULE module =
      ::LoadLibraryExW(path.wstring().c_str(), nullptr,
                       LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (!module) throw_last_error("cannot load " + path.string());
  return DynamicLibrary(path, reinterpret_cast<void*>(module));
}

void* DynamicLibrary::symbol(const std::string& name) const {
  if (!handle_) {
    throw std::system_error(ERROR_INVALID_HANDLE, std::system_category(), "no library loaded");
  }
  FARPROC address = ::GetProcAddress(static_cast<HMODULE>(handle_), name.c_str());
  if (!address) throw_last_error(path_.string() + " has no symbol " + name);
  return reinterpret_cast<void*>(address);
}

void DynamicLibrary::reset() noexcept {
  if (handle_) ::FreeLibrary(static_cast<HMODULE>(handle_));
  // Makes a repeated reset do nothing and a later symbol call throw.
  handle_ = nullptr;
}

}  // namespace zepra::platform
