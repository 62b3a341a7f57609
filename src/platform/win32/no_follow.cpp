/*
 * Opens a file first and then asks the open handle whether it is a link, so that swapping the name
 * in between cannot change the answer. Only the last part of the path is checked: links among its
 * folders are still followed.
 */
#include "platform/win32/no_follow.hpp"

#include <system_error>

#include "platform/win32/wide.hpp"

namespace zepra::platform::win32 {

OsHandle open_no_follow(const std::filesystem::path& path, DWORD access, DWORD share,
                        DWORD disposition) {
  // With OPEN_ALWAYS a missing file is created here and then passes the check below as a plain
  // file.
  HANDLE file = ::CreateFileW(path.wstring().c_str(), access, share, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "cannot open " + to_utf8(path.wstring()));
  }
  // Owned from here on, so that the throws below close the file.
  OsHandle handle(reinterpret_cast<std::intptr_t>(file));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "cannot open " + to_utf8(path.wstring()));
  }
  // With FILE_FLAG_OPEN_REPARSE_POINT the link itself was opened, not its target.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    throw std::system_error(
        std::make_error_code(std::errc::too_many_symbolic_link_levels),
        "refusing " + to_utf8(path.wstring()) + ": it is a symbolic link or another reparse point");
  }
  return handle;
}

}  // namespace zepra::platform::win32
