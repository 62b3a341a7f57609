#pragma once

// Shared by the POSIX implementations of process.hpp, executable_image.hpp and
// interrupt.hpp.

#include <string>
#include <vector>

#include <signal.h>
#include <sys/types.h>

#include "platform/interrupt.hpp"
#include "platform/process.hpp"

namespace zepra::platform::posix_detail {

// Runs `argv` like `run_process`. With `exec_fd` at or above zero the program
// started is the file open on that descriptor (fexecve), not `argv[0]`.
ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& options, int exec_fd);

[[noreturn]] void throw_errno(int error, const std::string& what);

// The wait for a supervised child (`ProcessOptions::supervised`), from before
// its start to its end: the termination signals are recorded (a guard) and
// the self-pipe of interrupt.cpp is this wait's (it takes the place of an
// `InterruptWatch`; std::logic_error while one lives); a SIGCHLD handler
// writes into it too, so that one blocking wait sees both.
class Supervision {
 public:
  Supervision();
  ~Supervision();
  Supervision(const Supervision&) = delete;
  Supervision& operator=(const Supervision&) = delete;

  // Readable after a signal or a child's end.
  int wake_fd() const noexcept;
  // Passes the signals recorded since the last call on to `child`, and
  // empties the pipe.
  void forward(pid_t child) noexcept;
  // Forwards until `child` has ended; its wait status.
  int wait(pid_t child);

 private:
  InterruptGuard guard_;
  struct sigaction previous_child_action_ {};
};

}  // namespace zepra::platform::posix_detail
