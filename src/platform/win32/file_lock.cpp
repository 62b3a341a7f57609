/*
 * Gives one holder at a time exclusive use of a lock file, across processes. `acquire` creates the
 * file if needed and waits for the lock; the open handle then carries it until `reset`.
 */
#include "platform/file_lock.hpp"

#include <system_error>
#include <utility>

#include "platform/win32/wide.hpp"
#include "platform/win32/wincompat.hpp"

namespace zepra::platform {

FileLock FileLock::acquire(const std::filesystem::path& path) {
  // Sharing lets rivals open the file too, so they wait in LockFileEx instead of failing here.
  HANDLE file = ::CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "cannot open " + win32::to_utf8(path.wstring()));
  }
  OVERLAPPED whole{};
  if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    // Saved first, since CloseHandle may overwrite the last error.
    const DWORD error = ::GetLastError();
    ::CloseHandle(file);
    throw std::system_error(static_cast<int>(error), std::system_category(),
                            "cannot lock " + win32::to_utf8(path.wstring()));
  }
  return FileLock(reinterpret_cast<std::intptr_t>(file));
}

void FileLock::reset() noexcept {
  // Closing the handle releases the lock.
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

}  // namespace zepra::platform
