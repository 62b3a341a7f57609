#pragma once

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

}  // namespace zepra::test
