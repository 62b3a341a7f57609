/*
 * Sends 100000 bytes over a loopback connection and checks that the acknowledged count grows by
 * just that number. One thread plays both ends: it connects, accepts, takes a starting count,
 * sends, reads everything and then polls the count. Winsock is started first and outlives the
 * sockets.
 */
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/tcp_socket.hpp"
#include "platform/win32/wincompat.hpp"
// After windows.h, lean, which leaves the sockets to it.
#include <winsock2.h>

namespace zepra::platform {
namespace {

// Winsock for the test's life.
struct Winsock {
  Winsock() {
    WSADATA data;
    // EXPECT, as the ASSERT macros return and cannot stand in a constructor.
    EXPECT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  }
  ~Winsock() { ::WSACleanup(); }
};

// Once the peer has read what was sent, the count holds every byte of it,
// where the system counts (Windows 10 1703 and later; not every Wine).
TEST(WindowsTcpSocketTest, AcknowledgedBytesReachWhatThePeerRead) {
  Winsock winsock;
  const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Port 0 let the system choose; this reads the chosen port back for connect.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  const SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const SOCKET server = ::accept(listener, nullptr, nullptr);
  ASSERT_NE(server, INVALID_SOCKET);
  close_socket(static_cast<NativeSocket>(listener));

  const auto start = tcp_bytes_acknowledged(static_cast<NativeSocket>(client));
  const std::string bytes(100000, 'w');
  ASSERT_EQ(::send(client, bytes.data(), static_cast<int>(bytes.size()), 0),
            static_cast<int>(bytes.size()));
  std::string buffer(bytes.size(), '\0');
  // recv may return any part, so the loop adds up the counts; the content is not compared.
  for (std::size_t read = 0; read < bytes.size();) {
    const int n = ::recv(server, buffer.data(), static_cast<int>(buffer.size()), 0);
    ASSERT_GT(n, 0);
    read += static_cast<std::size_t>(n);
  }
  std::optional<std::uint64_t> acknowledged;
  // Acknowledgements can lag behind the reading, hence up to 5000 tries with a pause between them.
  for (int i = 0; i < 5000 && start; ++i) {
    acknowledged = tcp_bytes_acknowledged(static_cast<NativeSocket>(client));
    if (!acknowledged || *acknowledged - *start >= bytes.size()) break;
    ::Sleep(1);
  }
  close_socket(static_cast<NativeSocket>(client));
  close_socket(static_cast<NativeSocket>(server));
  // Skipping returns from the test, so the sockets are closed before it.
  if (!start || !acknowledged) GTEST_SKIP() << "the system does not count acknowledged bytes";
  EXPECT_EQ(*acknowledged - *start, bytes.size());
}

}  // namespace
}  // namespace zepra::platform
