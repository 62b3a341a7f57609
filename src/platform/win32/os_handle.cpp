/*
 * Closes a Win32 handle and writes whole buffers through it, reporting write failures as error
 * codes instead of exceptions.
 */
#include "platform/os_handle.hpp"

#include "platform/win32/wincompat.hpp"

namespace zepra::platform {

void OsHandle::close() noexcept {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  // Back at -1, the handle counts as closed, so a second close does nothing.
  handle_ = -1;
}

std::error_code OsHandle::write_all(std::string_view data) const noexcept {
  const auto file = reinterpret_cast<HANDLE>(handle_);
  while (!data.empty()) {
    // WriteFile takes a DWORD count, so 3 GiB goes out in pieces of at most 1 GiB.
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
