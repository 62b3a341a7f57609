#include "platform/interrupt.hpp"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "platform/win32/process_detail.hpp"
#include "platform/win32/wincompat.hpp"

namespace zepra::platform {
namespace {

std::atomic<bool> g_interrupted{false};
std::atomic<int> g_depth{0};
// The process's wake-up event once a watch has made it, else null. It stays
// open to the end of the process, so that the console handler never sets a
// closed or reused handle.
std::atomic<HANDLE> g_wake_event{nullptr};
// Whether a watch lives.
std::atomic<bool> g_watched{false};

void make_wake_event() {
  // Auto-reset: each wake-up ends one wait, after which the flags decide.
  const HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!event) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "CreateEventW");
  }
  g_wake_event.store(event);
}

void record() noexcept {
  g_interrupted = true;
  if (const HANDLE event = g_wake_event.load()) ::SetEvent(event);
}

// Runs on a thread of its own that the system creates; the child in the same
// console receives the event through its own handlers.
BOOL WINAPI record_interrupt(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
    record();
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
  if (exit_code == kControlCExit && g_depth > 0) record();
}

bool interrupt_received() noexcept { return g_interrupted; }

void clear_interrupt() noexcept { g_interrupted = false; }

const char* interrupt_name() noexcept { return g_interrupted ? "Ctrl+C" : ""; }

int interrupted_exit_code() noexcept { return INTERRUPTED_EXIT_CODE; }

bool is_interrupted_exit_code(int code) noexcept { return code == INTERRUPTED_EXIT_CODE; }

struct InterruptWatch::State {
  std::atomic<bool> cancelled{false};
};

InterruptWatch::InterruptWatch() : state_(std::make_unique<State>()) {
  static std::once_flag once;
  std::call_once(once, make_wake_event);
  if (g_watched.exchange(true)) throw std::logic_error("another InterruptWatch is alive");
  // A wake-up meant for an earlier watch is no longer news.
  ::ResetEvent(g_wake_event.load());
}

InterruptWatch::~InterruptWatch() { g_watched.store(false); }

bool InterruptWatch::wait() {
  for (;;) {
    if (interrupt_received()) return true;
    if (state_->cancelled.load()) return false;
    if (::WaitForSingleObject(g_wake_event.load(), INFINITE) == WAIT_FAILED) {
      throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                              "WaitForSingleObject");
    }
  }
}

void InterruptWatch::cancel() noexcept {
  state_->cancelled.store(true);
  ::SetEvent(g_wake_event.load());
}

}  // namespace zepra::platform
