#pragma once

#include <string>
#include <vector>

namespace zepra::test {

// A program running beside the test (POSIX), ended with SIGTERM and waited
// for when the object goes.
class BackgroundProcess {
 public:
  explicit BackgroundProcess(const std::vector<std::string>& argv);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // Sends SIGTERM and returns the exit code (128 + signal when it died of one).
  int stop();

 private:
  int pid_ = -1;
};

}  // namespace zepra::test
