#include "platform/tcp_socket.hpp"

#include <cstddef>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__linux__)
// The kernel's own form of struct tcp_info: the C library's lacks the byte
// counters (Linux 4.1 and later fill them).
#include <linux/tcp.h>
#endif

namespace zepra::platform {

std::optional<std::uint64_t> tcp_bytes_acknowledged(NativeSocket socket) noexcept {
#if defined(__linux__)
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
    return std::nullopt;
  }
  // An older kernel gives a shorter record, without the counter.
  if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(info.tcpi_bytes_acked);
#else
  (void)socket;
  return std::nullopt;
#endif
}

void close_socket(NativeSocket socket) noexcept { ::close(static_cast<int>(socket)); }

}  // namespace zepra::platform
