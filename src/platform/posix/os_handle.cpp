#include "platform/os_handle.hpp"

#include <unistd.h>

namespace zepra::platform {

void OsHandle::close() noexcept {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

}  // namespace zepra::platform
