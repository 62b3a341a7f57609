/*
 * Spawns a program and keeps its pid until stop(), which the destructor also calls, has ended it
 * and collected its exit status.
 */
#include "support/background_process.hpp"

#include <stdexcept>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace zepra::test {

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv) {
  std::vector<std::string> args = argv;
  std::vector<char*> c_args;
  for (auto& a : args) c_args.push_back(a.data());
  c_args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, c_args.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + args[0]);
  }
  pid_ = pid;
}

BackgroundProcess::~BackgroundProcess() { stop(); }

int BackgroundProcess::stop() {
  // A pid of -1 marks a process already reaped, so the destructor may follow an explicit stop().
  if (pid_ < 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // A child killed by SIGTERM, signal 15, gives 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace zepra::test
