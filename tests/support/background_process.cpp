#include "support/background_process.hpp"

#include <stdexcept>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "platform/process.hpp"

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
  if (pid_ < 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void make_test_tls_files(const std::string& d) {
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj",
       "/CN=ZEPRA test CA", "-addext", "basicConstraints=critical,CA:TRUE"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=127.0.0.1"},
      {"sh", "-c", "printf 'subjectAltName=IP:127.0.0.1\\n' > '" + d + "/server.ext'"},
      {"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey",
       d + "/ca.key", "-CAcreateserial", "-out", d + "/server.pem", "-days", "2", "-extfile",
       d + "/server.ext"},
  };
  for (const auto& step : steps) {
    const auto result = platform::run_process(step, {.capture_output = true});
    if (result.exit_code != 0) throw std::runtime_error("openssl failed: " + result.standard_error);
  }
}

}  // namespace zepra::test
