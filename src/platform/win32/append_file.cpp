#include "platform/append_file.hpp"

#include "platform/win32/no_follow.hpp"
#include "platform/win32/wincompat.hpp"

namespace zepra::platform {

AppendFile AppendFile::open(const std::filesystem::path& path) {
  // FILE_APPEND_DATA alone: every write lands at the end, also when another
  // process appends to the same file. The handle is not inherited.
  OsHandle handle =
      win32::open_no_follow(path, FILE_APPEND_DATA | SYNCHRONIZE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_ALWAYS);
  return AppendFile(std::move(handle));
}

std::error_code AppendFile::write_all(std::string_view data) noexcept {
  return handle_.write_all(data);
}

}  // namespace zepra::platform
