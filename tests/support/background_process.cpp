/*
 * Starts a program beside a test and ends it again, once on top of CreateProcessW and once on top
 * of posix_spawn. The constructor either leaves a live process handle or pid in the object or
 * throws. stop() ends the program, waits for it and resets the member, and the destructor is the
 * same stop() with the exit code dropped. wait_for_port_file serves the step after a start: it
 * polls until the program has written down where it listens.
 */
#include "support/background_process.hpp"

#include <fstream>
#include <stdexcept>
#include <thread>

#if defined(_WIN32)
#include "platform/process.hpp"
#include "platform/win32/wide.hpp"
#include "platform/win32/wincompat.hpp"
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;
#endif

namespace zepra::test {

#if defined(_WIN32)

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv) {
  // CreateProcessW may write into the command line it is given, so this has to be a mutable string
  // of our own.
  std::wstring command_line = platform::win32::to_wide(platform::build_windows_command_line(argv));
  const std::wstring program = platform::win32::to_wide(argv.at(0));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &info)) {
    throw std::runtime_error("cannot start " + argv[0] + " (Windows error " +
                             std::to_string(GetLastError()) + ")");
  }
  // The thread handle is not needed and would leak; the process handle stays open because stop()
  // works on it.
  CloseHandle(info.hThread);
  process_ = info.hProcess;
}

BackgroundProcess::~BackgroundProcess() { stop(); }

int BackgroundProcess::stop() {
  // A second call, such as the destructor's after an explicit stop(), ends here with -1.
  if (process_ == nullptr) return -1;
  // Windows has no SIGTERM: the program is ended at once.
  auto* process = static_cast<HANDLE>(process_);
  TerminateProcess(process, 1);
  // TerminateProcess returns before the process is gone; without the wait the exit code could
  // still read as "still active".
  WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  process_ = nullptr;
  return static_cast<int>(code);
}

#else

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv) {
  std::vector<std::string> args = argv;
  std::vector<char*> c_args;
  // The pointers refer to the strings in args, which must stay unchanged until posix_spawn
  // returns.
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
  if (pid_ < 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // A signal to the test itself can interrupt the wait; trying again keeps the child from staying
  // a zombie. A child that dies of SIGTERM (15) gives 143.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

#endif

int wait_for_port_file(const std::filesystem::path& port_file, const std::string& what,
                       std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::ifstream in(port_file);
    long port = 0;
    if (in >> port && port > 0 && port < 65536) return static_cast<int>(port);
    // Checked after the read, so the file is read at least once even with a timeout of zero.
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error(what + " did not start (no port in " + port_file.string() + ")");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace zepra::test
