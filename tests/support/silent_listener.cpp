/*
 * Opens loopback TCP sockets for tests that need a dead port or a server that never answers. Both
 * begin in bound_socket: unused_port closes the socket at once and keeps only its number, while
 * SilentListener listens on it and lets a thread collect the accepted connections. The platform
 * helpers give descriptors and SOCKETs one type, with -1 for failure. Destruction first makes the
 * waiting accept fail, then joins the thread, and only then closes the collected connections.
 */
#include "support/silent_listener.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace zepra::test {
namespace {

#if defined(_WIN32)
// Winsock, started once per process; its sockets are not descriptors.
using socklen_t = int;
void close(std::intptr_t fd) { ::closesocket(static_cast<SOCKET>(fd)); }
std::intptr_t open_socket() {
  // Initialised on the first call, once even when threads race; a failed start is remembered, so
  // later calls give -1 too.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return -1;
  const SOCKET fd = ::socket(AF_INET, SOCK_STREAM, 0);
  return fd == INVALID_SOCKET ? -1 : static_cast<std::intptr_t>(fd);
}
std::intptr_t accept_socket(std::intptr_t listener) {
  const SOCKET fd = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  return fd == INVALID_SOCKET ? -1 : static_cast<std::intptr_t>(fd);
}
#else
void close(std::intptr_t fd) { ::close(static_cast<int>(fd)); }
std::intptr_t open_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
std::intptr_t accept_socket(std::intptr_t listener) {
  return ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
}
#endif

// A TCP socket bound to 127.0.0.1 on a free port; gives its port.
std::intptr_t bound_socket(int& port) {
  const std::intptr_t fd = open_socket();
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  // Zeroed, so the port is 0 and bind picks a free one, which getsockname then writes back into
  // this structure.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Taken before close, which may change errno.
    const std::string reason = std::strerror(errno);
    close(fd);
    throw std::runtime_error("bind to 127.0.0.1: " + reason);
  }
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

int unused_port() {
  int port = 0;
  close(bound_socket(port));
  return port;
}

SilentListener::SilentListener() : listener_(bound_socket(port_)) {
  if (::listen(listener_, 64) != 0) {
    const std::string reason = std::strerror(errno);
    close(listener_);
    throw std::runtime_error("listen: " + reason);
  }
  thread_ = std::thread([this] { serve(); });
}

SilentListener::~SilentListener() {
  // Wakes the waiting accept, which then fails (on Windows only closing the
  // socket does).
#if defined(_WIN32)
  close(listener_);
  thread_.join();
#else
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  close(listener_);
#endif
  for (const std::intptr_t fd : connections_) close(fd);
}

void SilentListener::serve() {
  for (;;) {
    const std::intptr_t fd = accept_socket(listener_);
    if (fd < 0) {
      // On POSIX, a signal or a client that left before the accept does not end the loop; other
      // errors do.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    connections_.push_back(fd);
    ++accepted_;
  }
}

}  // namespace zepra::test
