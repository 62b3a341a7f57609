#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace zepra::test {

// A program running beside the test, ended (SIGTERM on POSIX, terminated on
// Windows) and waited for when the object goes.
class BackgroundProcess {
 public:
  explicit BackgroundProcess(const std::vector<std::string>& argv);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // Ends the program and returns its exit code (on POSIX 128 + the signal
  // when it died of one).
  int stop();

 private:
#if defined(_WIN32)
  void* process_ = nullptr;  // the process handle
#else
  int pid_ = -1;
#endif
};

// The port that a server started beside the test writes into `port_file`
// once it listens: waits until the file holds a port (a file being written,
// or left from a server that went, holds none yet), at most `timeout`.
// Throws std::runtime_error naming `what` when none came.
int wait_for_port_file(const std::filesystem::path& port_file, const std::string& what,
                       std::chrono::seconds timeout = std::chrono::seconds(60));

}  // namespace zepra::test
