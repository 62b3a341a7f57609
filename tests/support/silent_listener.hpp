#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace zepra::test {

// A TCP port on 127.0.0.1 that nothing listens on (it was free a moment ago).
int unused_port();

// A TCP listener on 127.0.0.1 that accepts every connection and then
// neither reads nor writes: a server that takes a connection and never
// answers, not even to the TLS handshake. Connections stay open until the
// object goes.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const noexcept { return port_; }
  // Connections accepted so far.
  int accepted() const noexcept { return accepted_.load(); }

 private:
  void serve();

  int port_ = 0;                 // before the listener, which the constructor binds to it
  std::intptr_t listener_ = -1;  // a descriptor, or a SOCKET on Windows
  std::atomic<int> accepted_{0};
  std::vector<std::intptr_t> connections_;  // the thread's until it has ended
  std::thread thread_;                      // last: it starts when the rest is there
};

}  // namespace zepra::test
