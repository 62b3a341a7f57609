#pragma once

#include <cstdint>
#include <filesystem>

namespace zepra::platform {

// An exclusive advisory lock on a lock file, shared by every process (and every
// thread of this one) that locks the same file. The lock file is created when
// missing and left in place afterwards: removing it would let a third party
// lock a new file while an old holder still runs.
//
// Move-only; the lock is released on destruction (and by the system when the
// process ends).
class FileLock {
 public:
  // Blocks until the lock on `path` is held. Fails with std::system_error when
  // the file cannot be created or locked.
  static FileLock acquire(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  void reset() noexcept;

  std::intptr_t handle_ = -1;
};

}  // namespace zepra::platform
