#pragma once

#include <cstdint>
#include <optional>

namespace zepra::platform {

// A socket of the system kept as an integer, so that the headers need no
// system header: a file descriptor on POSIX, a SOCKET on Windows (the value
// libcurl hands out as curl_socket_t).
using NativeSocket = std::intptr_t;

// The bytes sent on the TCP connection of `socket` that the peer has
// acknowledged so far, as the system's TCP counts them (TCP_INFO on Linux,
// SIO_TCP_INFO on Windows 10 1703 and later). Unlike the bytes handed to the
// socket, which the system may take into its buffers long before any of them
// reaches the peer, this count grows only as the peer takes them in. Absent
// where the system does not tell: another system, an older one, a socket that
// is not a TCP socket or is closed.
std::optional<std::uint64_t> tcp_bytes_acknowledged(NativeSocket socket) noexcept;

// Closes `socket`; errors are ignored (nothing is buffered here).
void close_socket(NativeSocket socket) noexcept;

}  // namespace zepra::platform
