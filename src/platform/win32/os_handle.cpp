#include "platform/os_handle.hpp"

#include "platform/win32/wincompat.hpp"

namespace zepra::platform {

void OsHandle::close() noexcept {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

}  // namespace zepra::platform
