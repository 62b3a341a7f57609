#include "platform/interrupt.hpp"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace zepra::platform {
namespace {

volatile sig_atomic_t g_interrupted = 0;
// Guards are created and destroyed on one thread at a time (see the header).
int g_depth = 0;
struct sigaction g_previous {};
// The write end of the process's self-pipe once a watch has made it, else
// -1. Lock-free, so that the signal handler may read it. The pipe stays open
// to the end of the process: a handler running on another thread while a
// watch goes never writes into a closed or reused descriptor.
std::atomic<int> g_wake_fd{-1};
int g_read_fd = -1;
static_assert(std::atomic<int>::is_always_lock_free);
// Whether a watch lives.
std::atomic<bool> g_watched{false};

void make_self_pipe() {
  int fds[2];
  if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  for (const int fd : fds) {
    // Not inherited by children; the handler's write never blocks.
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 ||
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
      const int error = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      throw std::system_error(error, std::generic_category(), "fcntl");
    }
  }
  g_read_fd = fds[0];
  g_wake_fd.store(fds[1]);
}

void wake(int fd) noexcept {
  if (fd < 0) return;
  const int saved = errno;
  // A full pipe already holds a wake-up; nothing is lost.
  [[maybe_unused]] const ssize_t written = ::write(fd, "i", 1);
  errno = saved;
}

// A handler, not SIG_IGN: a caught signal returns to its default in a child
// after exec, so the child ends on Ctrl+C as it would on its own. Only
// async-signal-safe calls here.
extern "C" void record_interrupt(int) {
  g_interrupted = 1;
  wake(g_wake_fd.load());
}

}  // namespace

InterruptGuard::InterruptGuard() {
  if (g_depth++ > 0) return;
  struct sigaction action {};
  action.sa_handler = record_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &g_previous);
}

InterruptGuard::~InterruptGuard() {
  if (--g_depth > 0) return;
  ::sigaction(SIGINT, &g_previous, nullptr);
}

bool interrupt_received() noexcept { return g_interrupted != 0; }

void clear_interrupt() noexcept { g_interrupted = 0; }

struct InterruptWatch::State {
  std::atomic<bool> cancelled{false};
};

InterruptWatch::InterruptWatch() : state_(std::make_unique<State>()) {
  static std::once_flag once;
  std::call_once(once, make_self_pipe);
  if (g_watched.exchange(true)) throw std::logic_error("another InterruptWatch is alive");
  // Wake-ups meant for an earlier watch are no longer news.
  char drained[64];
  while (::read(g_read_fd, drained, sizeof drained) > 0) {
  }
}

InterruptWatch::~InterruptWatch() { g_watched.store(false); }

bool InterruptWatch::wait() {
  for (;;) {
    if (interrupt_received()) return true;
    if (state_->cancelled.load()) return false;
    pollfd entry{g_read_fd, POLLIN, 0};
    if (::poll(&entry, 1, -1) < 0 && errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    char drained[64];
    while (::read(g_read_fd, drained, sizeof drained) > 0) {
    }
  }
}

void InterruptWatch::cancel() noexcept {
  state_->cancelled.store(true);
  wake(g_wake_fd.load());
}

}  // namespace zepra::platform
