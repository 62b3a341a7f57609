#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/os_handle.hpp"

namespace zepra::platform {

// A file that text is appended to, such as a log file. A missing file is
// created private to the user (mode 0600 on POSIX whatever the umask; on
// Windows with the ACLs its folder passes on). The last part of the path is
// never followed when it is a symbolic link (or, on Windows, another reparse
// point): such a file is refused, so that nobody can point a predictable name
// at a file of theirs.
//
// Move-only; the file is closed on destruction. Writes are not buffered.
class AppendFile {
 public:
  // Opens `path` for appending, creating it when missing. Fails with
  // std::system_error whose text names the file; its code is
  // std::errc::too_many_symbolic_link_levels when the file is a link.
  static AppendFile open(const std::filesystem::path& path);

  // Writes all of `data` at the end of the file, going on after short
  // writes and interruptions. Returns the error of the write that failed
  // (what was written before it stays), or no error.
  std::error_code write_all(std::string_view data) noexcept;

 private:
  explicit AppendFile(OsHandle handle) noexcept : handle_(std::move(handle)) {}

  OsHandle handle_;
};

}  // namespace zepra::platform
