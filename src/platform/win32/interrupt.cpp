#include "platform/interrupt.hpp"

#include <atomic>

#include "platform/win32/process_detail.hpp"
#include "platform/win32/wincompat.hpp"

namespace zepra::platform {
namespace {

std::atomic<bool> g_interrupted{false};
std::atomic<int> g_depth{0};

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

void win32_detail::note_child_end(unsigned long exit_code) noexcept {
  constexpr unsigned long kControlCExit = 0xC000013AUL;  // STATUS_CONTROL_C_EXIT
  if (exit_code == kControlCExit && g_depth > 0) g_interrupted = true;
}

bool interrupt_received() noexcept { return g_interrupted; }

void clear_interrupt() noexcept { g_interrupted = false; }

}  // namespace zepra::platform
