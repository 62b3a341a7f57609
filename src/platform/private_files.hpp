#pragma once

#include <filesystem>
#include <string_view>

namespace zepra::platform {

// Files and folders that the programs create for themselves (logs, records,
// locks, staging, results) are private to the user who runs them: mode 0600
// and 0700 on POSIX whatever the umask; on Windows they take the ACLs of the
// folder they are made in (a user profile's are private already). Names are
// never followed when they are symbolic links (or other reparse points).

// Creates `path` and its missing parent folders; each folder made here is
// private, folders that exist keep their modes. Fails with std::system_error
// naming the folder that could not be made.
void create_private_directories(const std::filesystem::path& path);

// Creates the empty file `path` as a private file when it does not exist, so
// that a program which then opens it by name (SQLite) finds it private; an
// existing file is left as it is. A link at `path` is refused with
// std::errc::too_many_symbolic_link_levels. Fails with std::system_error
// naming the file.
void create_private_file(const std::filesystem::path& path);

// Replaces `path` with a private file holding `content`, all at once: the
// content is written to a new file beside it, flushed, and renamed over
// `path`, so that a reader sees the old file or the whole new one, never a
// part. With `native_line_breaks`, "\n" is written as the system's line break
// (CR LF on Windows). Fails with std::system_error naming the file; the
// old file is then unchanged and no partial file is left.
void replace_private_file(const std::filesystem::path& path, std::string_view content,
                          bool native_line_breaks = false);

// Whether users other than the owner may read `path`: on POSIX the group or
// other read bit; on Windows an allowing entry of its ACL for Everyone,
// Authenticated Users or Users. False when the file cannot be examined.
bool readable_by_others(const std::filesystem::path& path) noexcept;

}  // namespace zepra::platform
