/*
 * Takes an exclusive lock on a file without waiting, creating the file when it is missing; the
 * open handle carries the lock and moves into the caller's FileLock.
 */
#include "platform/file_lock.hpp"

#include <system_error>
#include <utility>

#include "platform/win32/no_follow.hpp"
#include "platform/win32/wide.hpp"
#include "platform/win32/wincompat.hpp"

namespace zepra::platform {

bool FileLock::try_acquire(const std::filesystem::path& path, FileLock& out) {
  OsHandle handle = win32::open_no_follow(path, GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS);
  const auto file = reinterpret_cast<HANDLE>(handle.get());
  // Closing the handle releases the lock.
  OVERLAPPED whole{};
  // The range starts at offset 0 and has the largest length, so even an empty file can be locked.
  if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                    MAXDWORD, &whole)) {
    const DWORD error = ::GetLastError();
    // A lock held elsewhere is an ordinary outcome: `out` keeps what it had, and only other errors
    // throw.
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return false;
    throw std::system_error(static_cast<int>(error), std::system_category(),
                            "cannot lock " + win32::to_utf8(path.wstring()));
  }
  out = FileLock(std::move(handle));
  return true;
}

}  // namespace zepra::platform
