/*
 * Closes a held descriptor once, with -1 marking it closed, and writes whole buffers through short
 * writes and interruptions.
 */
#include "platform/os_handle.hpp"

#include <cerrno>

#include <unistd.h>

namespace zepra::platform {

void OsHandle::close() noexcept {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

std::error_code OsHandle::write_all(std::string_view data) const noexcept {
  while (!data.empty()) {
    const ssize_t written = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    // A write that returns zero sets no errno, so EIO is reported instead.
    if (written <= 0) return {written < 0 ? errno : EIO, std::generic_category()};
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace zepra::platform
