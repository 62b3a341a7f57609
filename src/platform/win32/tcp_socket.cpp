#include "platform/tcp_socket.hpp"

// TCP_INFO_v0 is declared for Windows 10 1703 (RS2) and later; on an older
// system the request fails and the count is absent.
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000003
#endif
#include "platform/win32/wincompat.hpp"
// After windows.h, lean, which leaves the sockets to it.
#include <winsock2.h>
// After winsock2.h, which it needs.
#include <mstcpip.h>

namespace zepra::platform {

std::optional<std::uint64_t> tcp_bytes_acknowledged(NativeSocket socket) noexcept {
  DWORD version = 0;
  TCP_INFO_v0 info{};
  DWORD returned = 0;
  if (::WSAIoctl(static_cast<SOCKET>(socket), SIO_TCP_INFO, &version, sizeof version, &info,
                 sizeof info, &returned, nullptr, nullptr) != 0 ||
      returned < sizeof info) {
    return std::nullopt;
  }
  // Sent, less what is still in flight and what was sent again.
  const ULONG64 unacknowledged = static_cast<ULONG64>(info.BytesInFlight) + info.BytesRetrans;
  return info.BytesOut > unacknowledged ? info.BytesOut - unacknowledged : 0;
}

void close_socket(NativeSocket socket) noexcept { ::closesocket(static_cast<SOCKET>(socket)); }

}  // namespace zepra::platform
