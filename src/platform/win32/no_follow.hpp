#pragma once

// Opening a file on Windows without following a link at its name.

#include <filesystem>

#include "platform/os_handle.hpp"
#include "platform/win32/wincompat.hpp"

namespace zepra::platform::win32 {

// CreateFileW of `path` with `access`, `share` and `disposition`, opening a
// symbolic link or other reparse point itself rather than its target, and
// refusing one with std::errc::too_many_symbolic_link_levels. Fails with
// std::system_error naming the file.
OsHandle open_no_follow(const std::filesystem::path& path, DWORD access, DWORD share,
                        DWORD disposition);

}  // namespace zepra::platform::win32
