#include "platform/file_lock.hpp"

#include <system_error>
#include <utility>

#include "platform/win32/wide.hpp"
#include "platform/win32/wincompat.hpp"

namespace zepra::platform {

bool FileLock::try_acquire(const std::filesystem::path& path, FileLock& out) {
  HANDLE file = ::CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "cannot open " + win32::to_utf8(path.wstring()));
  }
  OsHandle handle(reinterpret_cast<std::intptr_t>(file));
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(file, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    throw std::system_error(std::make_error_code(std::errc::too_many_symbolic_link_levels),
                            "refusing " + win32::to_utf8(path.wstring()) +
                                ": it is a symbolic link or another reparse point");
  }
  // Closing the handle releases the lock.
  OVERLAPPED whole{};
  if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                    MAXDWORD, &whole)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return false;
    throw std::system_error(static_cast<int>(error), std::system_category(),
                            "cannot lock " + win32::to_utf8(path.wstring()));
  }
  out = FileLock(std::move(handle));
  return true;
}

}  // namespace zepra::platform
