#pragma once

#include <string>
#include <vector>

namespace zepra::test {

// This test program started again as a child (POSIX), for tests that need a
// second process: its environment gets `variable`=`value` on top of this
// process's, `args` follow the program name, its standard input is a pipe
// from this process and its descriptor `output_fd` (1 or 3) a pipe to it.
// Started with posix_spawn, so nothing unsafe runs between fork and exec.
struct SelfChild {
  int pid = -1;
  int to_child = -1;    // closing it ends the child's standard input
  int from_child = -1;  // the child's output
};
SelfChild start_self(const std::string& variable, const std::string& value,
                     const std::vector<std::string>& args = {}, int output_fd = 1);

// Reads `fd` to its end and closes it.
std::string read_to_end(int fd);

// Waits for `pid`: its exit code, or 128 + the signal that ended it.
int wait_for_exit(int pid);

}  // namespace zepra::test
