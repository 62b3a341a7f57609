#include "platform/process.hpp"

#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/child_channel.hpp"
#include "platform/posix/process_detail.hpp"

extern char** environ;

namespace zepra::platform {
namespace posix_detail {

void throw_errno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

}  // namespace posix_detail

namespace {

using posix_detail::throw_errno;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const noexcept { return fd_; }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe");
  return {Fd(fds[0]), Fd(fds[1])};
}

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

std::vector<std::string> child_environment(const ProcessOptions& options, int channel_fd) {
  std::map<std::string, std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string item(*entry);
    const auto eq = item.find('=');
    if (eq != std::string::npos) env[item.substr(0, eq)] = item.substr(eq + 1);
  }
  for (const auto& [name, value] : options.environment) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  if (options.channel) env[options.channel->variable] = std::to_string(channel_fd);
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& item : items) out.push_back(item.data());
  out.push_back(nullptr);
  return out;
}

// Writes to a pipe whose reader may be gone without the process receiving
// SIGPIPE (which would end it): the signal is blocked in this thread for the
// call and, when the write raised it, taken back. EPIPE is then the answer.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_signal, old_mask;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
  const ssize_t n = ::write(fd, data, size);
  const int error = errno;
  if (n < 0 && error == EPIPE && !was_pending) {
    const timespec now{0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = error;
  return n;
}

// Feeds `input`, drains both outputs and hands the channel's lines to
// `lines`, without blocking on any one of them.
void pump(Fd& in, const std::string& input, Fd& out, std::string& out_text, Fd& err,
          std::string& err_text, Fd& channel, LineSplitter* lines) {
  std::size_t written = 0;
  if (in.get() >= 0 && input.empty()) in.reset();
  // A pipe that polls writable takes at least PIPE_BUF bytes, not the whole
  // rest: a blocking write of more would wait for a child that itself waits
  // for its output to be read.
  if (in.get() >= 0) ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
  char buffer[65536];
  while (in.get() >= 0 || out.get() >= 0 || err.get() >= 0 || channel.get() >= 0) {
    pollfd fds[4];
    nfds_t n = 0;
    Fd* owners[4];
    std::string* sinks[4];
    if (in.get() >= 0) {
      fds[n] = {in.get(), POLLOUT, 0};
      owners[n] = &in;
      sinks[n++] = nullptr;
    }
    if (out.get() >= 0) {
      fds[n] = {out.get(), POLLIN, 0};
      owners[n] = &out;
      sinks[n++] = &out_text;
    }
    if (err.get() >= 0) {
      fds[n] = {err.get(), POLLIN, 0};
      owners[n] = &err;
      sinks[n++] = &err_text;
    }
    if (channel.get() >= 0) {
      fds[n] = {channel.get(), POLLIN, 0};
      owners[n] = &channel;
      sinks[n++] = nullptr;
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "poll");
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (owners[i] == &in) {
        const ssize_t w =
            write_without_sigpipe(fds[i].fd, input.data() + written, input.size() - written);
        if (w < 0 && errno != EINTR && errno != EAGAIN) {
          owners[i]->reset();
        } else if (w > 0) {
          written += static_cast<std::size_t>(w);
          if (written == input.size()) owners[i]->reset();
        }
        continue;
      }
      const ssize_t r = ::read(fds[i].fd, buffer, sizeof buffer);
      if (r > 0) {
        if (sinks[i]) {
          sinks[i]->append(buffer, static_cast<std::size_t>(r));
        } else {
          lines->feed(std::string_view(buffer, static_cast<std::size_t>(r)));
        }
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        owners[i]->reset();
        if (owners[i] == &channel) lines->finish();
      }
    }
  }
}

// Starts the file open on `exec_fd`. Only async-signal-safe calls happen
// between fork and exec, since other threads may hold locks in the parent; a
// failure to exec is reported through a close-on-exec pipe.
pid_t fork_exec_fd(int exec_fd, int stdin_fd, int stdout_fd, int stderr_fd, int channel_fd,
                   const std::optional<std::filesystem::path>& working_directory,
                   std::vector<char*>& c_args, std::vector<char*>& c_env) {
  Pipe report = make_pipe();
  const std::string cwd = working_directory ? working_directory->string() : std::string();
  const pid_t pid = ::fork();
  if (pid < 0) throw_errno(errno, "fork");
  if (pid == 0) {
    int error = 0;
    if ((stdin_fd >= 0 && ::dup2(stdin_fd, STDIN_FILENO) < 0) ||
        (stdout_fd >= 0 && ::dup2(stdout_fd, STDOUT_FILENO) < 0) ||
        (stderr_fd >= 0 && ::dup2(stderr_fd, STDERR_FILENO) < 0) ||
        (channel_fd >= 0 && ::fcntl(channel_fd, F_SETFD, 0) < 0) ||
        (!cwd.empty() && ::chdir(cwd.c_str()) < 0)) {
      error = errno;
    } else {
      ::fexecve(exec_fd, c_args.data(), c_env.data());
      error = errno;
    }
    [[maybe_unused]] const ssize_t ignored = ::write(report.write.get(), &error, sizeof error);
    ::_exit(127);
  }
  report.write.reset();
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report.read.get(), &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw_errno(error, "cannot start program");
  }
  return pid;
}

}  // namespace

namespace posix_detail {

ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& options,
                  int exec_fd) {
  if (argv.empty()) throw std::invalid_argument("run_process: empty argument list");
  Pipe in, out, err, channel;
  if (options.input) in = make_pipe();
  if (options.capture_output) {
    out = make_pipe();
    err = make_pipe();
  }
  if (options.channel) channel = make_pipe();

  std::vector<std::string> args = argv;
  std::vector<char*> c_args = c_strings(args);
  std::vector<std::string> env = child_environment(options, channel.write.get());
  std::vector<char*> c_env = c_strings(env);

  // posix_spawn starts the child without copying this process (which holds
  // threads and a large address space), as a vfork would.
  SpawnActions actions;
  if (options.input) posix_spawn_file_actions_adddup2(actions.get(), in.read.get(), STDIN_FILENO);
  if (options.capture_output) {
    posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), STDERR_FILENO);
  } else if (options.output_to_error) {
    posix_spawn_file_actions_adddup2(actions.get(), STDERR_FILENO, STDOUT_FILENO);
  }
  if (options.channel) {
    // The channel keeps its number in the child: a dup2 onto itself clears
    // its close-on-exec flag there (POSIX.1-2024; glibc since 2.29).
    posix_spawn_file_actions_adddup2(actions.get(), channel.write.get(), channel.write.get());
  }
  if (options.working_directory) {
    posix_spawn_file_actions_addchdir_np(actions.get(), options.working_directory->c_str());
  }
  pid_t pid = -1;
  if (exec_fd >= 0) {
    int rc = ENOENT;
#if defined(__linux__)
    // The held file through its descriptor's link: the kernel opens it for the
    // exec before the close-on-exec descriptors go, so exactly the held bytes
    // run. Without /proc the link is missing and fork + fexecve serves.
    const std::string held = "/proc/self/fd/" + std::to_string(exec_fd);
    rc = ::posix_spawn(&pid, held.c_str(), actions.get(), nullptr, c_args.data(), c_env.data());
    if (rc != 0 && rc != ENOENT) throw_errno(rc, "cannot start " + argv[0]);
#endif
    if (rc != 0) {
      try {
        const int stdout_fd = options.capture_output    ? out.write.get()
                              : options.output_to_error ? STDERR_FILENO
                                                        : -1;
        pid = fork_exec_fd(exec_fd, in.read.get(), stdout_fd, err.write.get(), channel.write.get(),
                           options.working_directory, c_args, c_env);
      } catch (const std::system_error& error) {
        throw std::system_error(error.code(), "cannot start " + argv[0]);
      }
    }
  } else {
    const bool search = argv[0].find('/') == std::string::npos;
    const int rc = search ? ::posix_spawnp(&pid, argv[0].c_str(), actions.get(), nullptr,
                                           c_args.data(), c_env.data())
                          : ::posix_spawn(&pid, argv[0].c_str(), actions.get(), nullptr,
                                          c_args.data(), c_env.data());
    if (rc != 0) throw_errno(rc, "cannot start " + argv[0]);
  }

  in.read.reset();
  out.write.reset();
  err.write.reset();
  channel.write.reset();
  ProcessResult result;
  std::optional<LineSplitter> lines;
  if (options.channel) lines.emplace(options.channel->on_line, options.channel->max_line);
  pump(in.write, options.input.value_or(""), out.read, result.standard_output, err.read,
       result.standard_error, channel.read, lines ? &*lines : nullptr);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw_errno(errno, "waitpid");
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace posix_detail

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  return posix_detail::run(argv, options, -1);
}

int visible_exit_status(int code) noexcept { return code & 0xFF; }

}  // namespace zepra::platform
