/*
 * Starts the current test executable again as a child process and lets the test talk to it over
 * two pipes. A test writes to the child's input and closes that end, drains the output with
 * `read_to_end`, then collects the exit status with `wait_for_exit`. Draining comes before
 * waiting, because a child that fills the pipe blocks until somebody reads. Nothing here is
 * compiled on Windows.
 */
#include "support/self_process.hpp"

#include <cerrno>
#include <stdexcept>

#if !defined(_WIN32)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace zepra::test {

#if !defined(_WIN32)
SelfChild start_self(const std::string& variable, const std::string& value,
                     const std::vector<std::string>& args, int output_fd) {
  int in[2];
  int out[2];
  // Close-on-exec: the child keeps only the duplicated ends.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot make pipes");
  }
  std::vector<std::string> env_entries;
  const std::string prefix = variable + "=";
  for (char** entry = environ; *entry; ++entry) {
    // The inherited entry of this name is left out; with two entries of one name the child could
    // read the old value.
    if (std::string(*entry).rfind(prefix, 0) != 0) env_entries.emplace_back(*entry);
  }
  env_entries.push_back(prefix + value);
  std::vector<char*> envp;
  for (auto& entry : env_entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{"self-child"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], output_fd);
  pid_t pid = -1;
  // posix_spawn returns its error number and does not report through errno.
  const int rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    throw std::runtime_error("cannot start this test program again");
  }
  return {pid, in[1], out[0]};
}

std::string read_to_end(int fd) {
  std::string text;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      // A signal interrupted the read before any byte arrived, so it is repeated.
      continue;
    } else {
      break;
    }
  }
  ::close(fd);
  return text;
}

int wait_for_exit(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by signal 9 gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
#endif

}  // namespace zepra::test
