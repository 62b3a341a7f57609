#pragma once

#include <memory>

namespace zepra::platform {

// The console interrupt (Ctrl+C; on Windows also Ctrl+Break) and, on POSIX,
// the other requests to end (SIGTERM, as `timeout` and CI supervisors send it,
// and SIGHUP) while a child process runs.
//
// The terminal delivers the interrupt to every process of the console's
// foreground group, so the child sees it and decides for itself how to end; a
// supervised child (`ProcessOptions::supervised`) also gets every such signal
// sent to this process alone. While an `InterruptGuard` lives, this process
// does not end on them: it records the first that came, goes on waiting for
// the child, and its caller then ends in an orderly way (flushing its logs).
// Children started while the guard lives get the default disposition, not the
// guard's.
//
// Guards nest; the first one installs the recording handler, the last one
// restores what was there before. Not to be shared between threads that create
// and destroy guards at the same time.
class InterruptGuard {
 public:
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;
};

// Whether an interrupt has been recorded by a guard since the process started
// (or since the last `clear_interrupt`).
bool interrupt_received() noexcept;

// Forgets a recorded interrupt.
void clear_interrupt() noexcept;

// The first interrupt recorded: "SIGINT", "SIGTERM" or "SIGHUP" on POSIX,
// "Ctrl+C" on Windows (Ctrl+Break too); empty when none was.
const char* interrupt_name() noexcept;

// The exit code of a command that ends because of the recorded interrupt:
// 128 + its signal on POSIX (130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP),
// 130 on Windows and when none was recorded.
int interrupted_exit_code() noexcept;

// Lets one thread wait for the interrupt without polling: the guard's handler
// wakes the wait (through a pipe written by the signal handler on POSIX, an
// event set by the console handler on Windows), as does a child's end that
// counts as the interrupt. At most one watch lives at a time (the wait for a
// supervised child counts as one); a second one fails with std::logic_error. The pipe or event is
// made at construction (std::system_error when it cannot be).
class InterruptWatch {
 public:
  InterruptWatch();
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // Blocks until an interrupt is recorded (also one recorded before the
  // call) or `cancel` is called, and tells which: true for the interrupt.
  bool wait();
  // Ends the `wait` of another thread, also one that has not begun yet.
  void cancel() noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The exit code of a command ended by the console interrupt: 128 + SIGINT.
inline constexpr int INTERRUPTED_EXIT_CODE = 130;

// Whether `code` is one that `interrupted_exit_code` gives.
bool is_interrupted_exit_code(int code) noexcept;

}  // namespace zepra::platform
