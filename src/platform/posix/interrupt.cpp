#include "platform/interrupt.hpp"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/posix/process_detail.hpp"

namespace zepra::platform {
namespace {

// The requests to end that a guard records.
constexpr int RECORDED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// The first signal recorded, 0 for none.
volatile sig_atomic_t g_interrupted = 0;
// The recorded signals not yet passed on to a supervised child, one bit per
// signal number. Lock-free, so that the signal handler may change it.
std::atomic<unsigned> g_to_forward{0};
static_assert(std::atomic<unsigned>::is_always_lock_free);
// Guards are created and destroyed on one thread at a time (see the header).
int g_depth = 0;
struct sigaction g_previous[std::size(RECORDED_SIGNALS)]{};
// The write end of the process's self-pipe once a watch has made it, else
// -1. Lock-free, so that the signal handler may read it. The pipe stays open
// to the end of the process: a handler running on another thread while a
// watch goes never writes into a closed or reused descriptor.
std::atomic<int> g_wake_fd{-1};
int g_read_fd = -1;
static_assert(std::atomic<int>::is_always_lock_free);
// Whether a watch (or a supervised wait) lives.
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

void ensure_self_pipe() {
  static std::once_flag once;
  std::call_once(once, make_self_pipe);
}

// Claims the one watch of the process and forgets wake-ups meant for an
// earlier one.
void claim_watch() {
  ensure_self_pipe();
  if (g_watched.exchange(true)) throw std::logic_error("another InterruptWatch is alive");
  char drained[64];
  while (::read(g_read_fd, drained, sizeof drained) > 0) {
  }
}

void drain_self_pipe() {
  char drained[64];
  while (::read(g_read_fd, drained, sizeof drained) > 0) {
  }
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
// async-signal-safe calls here. A signal that the kernel sent (the terminal's
// Ctrl+C and hang-up go to the whole foreground group, a supervised child
// included) is not passed on again.
extern "C" void record_interrupt(int signal, siginfo_t* info, void*) {
  if (g_interrupted == 0) g_interrupted = signal;
  if (info == nullptr || info->si_code != SI_KERNEL) g_to_forward.fetch_or(1u << signal);
  wake(g_wake_fd.load());
}

// Wakes a supervised wait when a child ends.
extern "C" void note_child_end(int) { wake(g_wake_fd.load()); }

}  // namespace

InterruptGuard::InterruptGuard() {
  if (g_depth++ > 0) return;
  struct sigaction action {};
  action.sa_sigaction = record_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART | SA_SIGINFO;
  for (std::size_t i = 0; i < std::size(RECORDED_SIGNALS); ++i) {
    ::sigaction(RECORDED_SIGNALS[i], &action, &g_previous[i]);
  }
}

InterruptGuard::~InterruptGuard() {
  if (--g_depth > 0) return;
  for (std::size_t i = 0; i < std::size(RECORDED_SIGNALS); ++i) {
    ::sigaction(RECORDED_SIGNALS[i], &g_previous[i], nullptr);
  }
}

bool interrupt_received() noexcept { return g_interrupted != 0; }

void clear_interrupt() noexcept {
  g_interrupted = 0;
  g_to_forward.store(0);
}

const char* interrupt_name() noexcept {
  switch (g_interrupted) {
    case 0:
      return "";
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

int interrupted_exit_code() noexcept {
  return g_interrupted == 0 ? INTERRUPTED_EXIT_CODE : 128 + g_interrupted;
}

bool is_interrupted_exit_code(int code) noexcept {
  for (const int signal : RECORDED_SIGNALS) {
    if (code == 128 + signal) return true;
  }
  return false;
}

struct InterruptWatch::State {
  std::atomic<bool> cancelled{false};
};

InterruptWatch::InterruptWatch() : state_(std::make_unique<State>()) { claim_watch(); }

InterruptWatch::~InterruptWatch() { g_watched.store(false); }

bool InterruptWatch::wait() {
  for (;;) {
    if (interrupt_received()) return true;
    if (state_->cancelled.load()) return false;
    pollfd entry{g_read_fd, POLLIN, 0};
    if (::poll(&entry, 1, -1) < 0 && errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    drain_self_pipe();
  }
}

void InterruptWatch::cancel() noexcept {
  state_->cancelled.store(true);
  wake(g_wake_fd.load());
}

namespace posix_detail {

Supervision::Supervision() {
  claim_watch();
  // Signals recorded before this child was this process's are not its news.
  g_to_forward.store(0);
  struct sigaction action {};
  action.sa_handler = note_child_end;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  ::sigaction(SIGCHLD, &action, &previous_child_action_);
}

Supervision::~Supervision() {
  ::sigaction(SIGCHLD, &previous_child_action_, nullptr);
  g_watched.store(false);
}

int Supervision::wake_fd() const noexcept { return g_read_fd; }

void Supervision::forward(pid_t child) noexcept {
  drain_self_pipe();
  const unsigned pending = g_to_forward.exchange(0);
  for (const int signal : RECORDED_SIGNALS) {
    if (pending & (1u << signal)) ::kill(child, signal);
  }
}

int Supervision::wait(pid_t child) {
  for (;;) {
    // Passed on first, then the end checked, then the wait: a signal or an end
    // that comes in between writes into the pipe that the wait blocks on.
    forward(child);
    int status = 0;
    const pid_t ended = ::waitpid(child, &status, WNOHANG);
    if (ended == child) return status;
    if (ended < 0 && errno != EINTR) throw_errno(errno, "waitpid");
    pollfd entry{g_read_fd, POLLIN, 0};
    if (::poll(&entry, 1, -1) < 0 && errno != EINTR) throw_errno(errno, "poll");
  }
}

}  // namespace posix_detail
}  // namespace zepra::platform
