#include "platform/interrupt.hpp"

#include <signal.h>

namespace zepra::platform {
namespace {

volatile sig_atomic_t g_interrupted = 0;
// Guards are created and destroyed on one thread at a time (see the header).
int g_depth = 0;
struct sigaction g_previous {};

// A handler, not SIG_IGN: a caught signal returns to its default in a child
// after exec, so the child ends on Ctrl+C as it would on its own.
extern "C" void record_interrupt(int) { g_interrupted = 1; }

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

}  // namespace zepra::platform
