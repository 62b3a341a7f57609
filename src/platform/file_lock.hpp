#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "platform/os_handle.hpp"

namespace zepra::platform {

// An exclusive advisory lock on a lock file, shared by every process (and every
// thread of this one) that locks the same file. The lock file is created when
// missing, private to the user (so that no other user can open it and hold the
// lock), never through a symbolic link, and left in place afterwards: removing
// it would let a third party lock a new file while an old holder still runs.
//
// Move-only; the lock is released on destruction (and by the system when the
// process ends).
class FileLock {
 public:
  // Takes the lock on `path`, waiting at most `timeout` while another holder
  // has it; `on_wait` runs once, before the first wait. Fails with
  // std::system_error naming the file: std::errc::timed_out when another
  // process still held the lock at the end, another code when the file cannot
  // be created, opened or locked (a link at `path` gives
  // std::errc::too_many_symbolic_link_levels).
  static FileLock acquire(const std::filesystem::path& path, std::chrono::milliseconds timeout,
                          const std::function<void()>& on_wait = {});

  // Takes the lock when nobody holds it; false when another holder has it.
  // Fails like `acquire` when the file cannot be opened.
  static bool try_acquire(const std::filesystem::path& path, FileLock& out);

 private:
  FileLock() = default;
  explicit FileLock(OsHandle handle) noexcept : handle_(std::move(handle)) {}

  OsHandle handle_;
};

}  // namespace zepra::platform
