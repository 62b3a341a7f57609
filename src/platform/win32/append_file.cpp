#include "platform/append_file.hpp"

#include "platform/win32/wide.hpp"
#include "platform/win32/wincompat.hpp"

namespace zepra::platform {

AppendFile AppendFile::open(const std::filesystem::path& path) {
  // FILE_APPEND_DATA alone: every write lands at the end, also when another
  // process appends to the same file. The handle is not inherited.
  HANDLE file =
      ::CreateFileW(path.wstring().c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "cannot open " + win32::to_utf8(path.wstring()));
  }
  OsHandle handle(reinterpret_cast<std::intptr_t>(file));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "cannot open " + win32::to_utf8(path.wstring()));
  }
  // With FILE_FLAG_OPEN_REPARSE_POINT the link itself was opened, not its target.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    throw std::system_error(std::make_error_code(std::errc::too_many_symbolic_link_levels),
                            "refusing " + win32::to_utf8(path.wstring()) +
                                ": it is a symbolic link or another reparse point");
  }
  return AppendFile(std::move(handle));
}

std::error_code AppendFile::write_all(std::string_view data) noexcept {
  const auto file = reinterpret_cast<HANDLE>(handle_.get());
  while (!data.empty()) {
    const DWORD piece = data.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!::WriteFile(file, data.data(), piece, &written, nullptr)) {
      return {static_cast<int>(::GetLastError()), std::system_category()};
    }
    if (written == 0) return {ERROR_WRITE_FAULT, std::system_category()};
    data.remove_prefix(written);
  }
  return {};
}

}  // namespace zepra::platform
