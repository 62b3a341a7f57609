#include "platform/interrupt.hpp"

#include <atomic>

#include "platform/win32/wincompat.hpp"

namespace zepra::platform {
namespace {

std::atomic<bool> g_interrupted{false};
int g_depth = 0;

// Runs on a thread of its own that the system creates; the child in the same
// console receives the event through its own handlers.
BOOL WINAPI record_interrupt(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
    g_interrupted = true;
    return TRUE;
  }
  return FALSE;
}

}  // namespace

InterruptGuard::InterruptGuard() {
  if (g_depth++ == 0) ::SetConsoleCtrlHandler(record_interrupt, TRUE);
}

InterruptGuard::~InterruptGuard() {
  if (--g_depth == 0) ::SetConsoleCtrlHandler(record_interrupt, FALSE);
}

bool interrupt_received() noexcept { return g_interrupted; }

void clear_interrupt() noexcept { g_interrupted = false; }

}  // namespace zepra::platform
