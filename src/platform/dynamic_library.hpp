#pragma once

#include <filesystem>
#include <string>

namespace zepra::platform {

// A shared library loaded at run time (dlopen / LoadLibraryW), for code that
// only some runs need. Move-only; unloaded on destruction.
class DynamicLibrary {
 public:
  // Loads `path` with all its symbols bound at once, so that a missing symbol
  // fails here rather than at a later call. Fails with std::system_error
  // whose text names the file and the loader's reason.
  static DynamicLibrary load(const std::filesystem::path& path);

  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary();

  const std::filesystem::path& path() const noexcept { return path_; }

  // The address of the exported symbol `name`. Fails with std::system_error
  // when the library has no such symbol.
  void* symbol(const std::string& name) const;

 private:
  DynamicLibrary(std::filesystem::path path, void* handle)
      : path_(std::move(path)), handle_(handle) {}
  void reset() noexcept;

  std::filesystem::path path_;
  void* handle_ = nullptr;
};

}  // namespace zepra::platform
