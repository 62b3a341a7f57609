#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/tcp_socket.hpp"

namespace zepra::platform {
namespace {

// A connected loopback TCP pair: `client` and the listener's `server` end.
struct LoopbackPair {
  int client = -1;
  int server = -1;

  LoopbackPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    server = ::accept(listener, nullptr, nullptr);
    ::close(listener);
  }
  ~LoopbackPair() {
    ::close(client);
    ::close(server);
  }
  LoopbackPair(const LoopbackPair&) = delete;
  LoopbackPair& operator=(const LoopbackPair&) = delete;
};

// While the peer takes nothing in, the count stays behind the bytes handed to
// the socket (the system holds the rest); once the peer has read them all,
// it has caught up with every one.
TEST(TcpSocketTest, AcknowledgedBytesFollowWhatThePeerTakesIn) {
  LoopbackPair pair;
  const std::optional<std::uint64_t> start = tcp_bytes_acknowledged(pair.client);
#if defined(__linux__)
  ASSERT_TRUE(start.has_value());
#else
  if (!start) GTEST_SKIP() << "the system does not count acknowledged bytes";
#endif
  ASSERT_EQ(::fcntl(pair.client, F_SETFL, ::fcntl(pair.client, F_GETFL) | O_NONBLOCK), 0);
  const std::string piece(64 * 1024, 'a');
  std::uint64_t handed = 0;
  for (;;) {
    const ssize_t n = ::send(pair.client, piece.data(), piece.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    handed += static_cast<std::uint64_t>(n);
  }
  ASSERT_GT(handed, 0u);
  EXPECT_LT(*tcp_bytes_acknowledged(pair.client) - *start, handed);

  std::string buffer(256 * 1024, '\0');
  for (std::uint64_t read = 0; read < handed;) {
    const ssize_t n = ::recv(pair.server, buffer.data(), buffer.size(), 0);
    ASSERT_GT(n, 0);
    read += static_cast<std::uint64_t>(n);
  }
  // The last acknowledgement may still be under way.
  std::uint64_t acknowledged = 0;
  for (int i = 0; i < 5000 && acknowledged < handed; ++i) {
    acknowledged = *tcp_bytes_acknowledged(pair.client) - *start;
    if (acknowledged < handed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(acknowledged, handed);
}

TEST(TcpSocketTest, NoCountForOtherSocketsAndCloseEndsTheSocket) {
  const int datagram = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(datagram, 0);
  EXPECT_FALSE(tcp_bytes_acknowledged(datagram).has_value());
  close_socket(datagram);
  EXPECT_EQ(::fcntl(datagram, F_GETFD), -1);
  EXPECT_FALSE(tcp_bytes_acknowledged(datagram).has_value());
}

}  // namespace
}  // namespace zepra::platform
