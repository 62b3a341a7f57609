#include "support/silent_listener.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zepra::test {
namespace {

// A TCP socket bound to 127.0.0.1 on a free port; gives its port.
int bound_socket(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const std::string reason = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error("bind to 127.0.0.1: " + reason);
  }
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

int unused_port() {
  int port = 0;
  ::close(bound_socket(port));
  return port;
}

SilentListener::SilentListener() : listener_(bound_socket(port_)) {
  if (::listen(listener_, 64) != 0) {
    const std::string reason = std::strerror(errno);
    ::close(listener_);
    throw std::runtime_error("listen: " + reason);
  }
  thread_ = std::thread([this] { serve(); });
}

SilentListener::~SilentListener() {
  // Wakes the waiting accept, which then fails.
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  for (const int fd : connections_) ::close(fd);
  ::close(listener_);
}

void SilentListener::serve() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    connections_.push_back(fd);
    ++accepted_;
  }
}

}  // namespace zepra::test
