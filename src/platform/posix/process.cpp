#include "platform/process.hpp"

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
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
// `lines`, without blocking on any one of them. With `supervision`, signals
// are passed on to `child` as they come meanwhile.
void pump(Fd& in, const std::string& input, Fd& out, std::string& out_text, Fd& err,
          std::string& err_text, Fd& channel, LineSplitter* lines,
          posix_detail::Supervision* supervision, pid_t child) {
  std::size_t written = 0;
  if (in.get() >= 0 && input.empty()) in.reset();
  // A pipe that polls writable takes at least PIPE_BUF bytes, not the whole
  // rest: a blocking write of more would wait for a child that itself waits
  // for its output to be read.
  if (in.get() >= 0) ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
  char buffer[65536];
  while (in.get() >= 0 || out.get() >= 0 || err.get() >= 0 || channel.get() >= 0) {
    pollfd fds[5];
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
    const nfds_t streams = n;
    if (supervision) fds[n++] = {supervision->wake_fd(), POLLIN, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "poll");
    }
    if (supervision && fds[streams].revents) supervision->forward(child);
    for (nfds_t i = 0; i < streams; ++i) {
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

// A child started with vfork and exec, everything it needs made before the
// vfork: between vfork and exec only async-signal-safe calls happen, since
// other threads may hold locks, and nothing is allocated.
struct ForkedStart {
  int exec_fd = -1;                     // the program's descriptor (fexecve), or
  std::vector<std::string> candidates;  // the paths to try, in order
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  int channel_fd = -1;  // kept open in the child
  std::string working_directory;
  // Bound to this process: SIGTERM when it ends (Linux).
  bool bind_to_parent = false;
};

// The paths that execvp would try for `program`.
std::vector<std::string> search_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = ::getenv("PATH");
  const std::string dirs = path && *path ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = dirs.find(':', begin);
    std::string dir =
        dirs.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    out.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return out;
}

// The child's side of `fork_exec`; never returns.
[[noreturn]] void start_forked(const ForkedStart& start, pid_t parent, const sigset_t& mask,
                               int report_fd, std::vector<char*>& c_args,
                               std::vector<char*>& c_env) {
  // Every signal is blocked (see fork_exec) until the handlers of this
  // process are gone: none of them may run in the child.
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    struct sigaction action {};
    if (::sigaction(signal, nullptr, &action) != 0) continue;
    if ((action.sa_flags & SA_SIGINFO) == 0 &&
        (action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN)) {
      continue;
    }
    action = {};
    action.sa_handler = SIG_DFL;
    ::sigaction(signal, &action, nullptr);
  }
  int error = 0;
#if defined(__linux__)
  if (start.bind_to_parent) {
    // The parent may have ended before the death signal was set: then it
    // would never come, and the child does not start.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
      error = errno;
    } else if (::getppid() != parent) {
      ::_exit(128 + SIGTERM);
    }
  }
#else
  (void)parent;
#endif
  if (error == 0 &&
      ((start.stdin_fd >= 0 && ::dup2(start.stdin_fd, STDIN_FILENO) < 0) ||
       (start.stdout_fd >= 0 && ::dup2(start.stdout_fd, STDOUT_FILENO) < 0) ||
       (start.stderr_fd >= 0 && ::dup2(start.stderr_fd, STDERR_FILENO) < 0) ||
       (start.channel_fd >= 0 && ::fcntl(start.channel_fd, F_SETFD, 0) < 0) ||
       (!start.working_directory.empty() && ::chdir(start.working_directory.c_str()) < 0))) {
    error = errno;
  }
  if (error == 0) {
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    if (start.exec_fd >= 0) {
      ::fexecve(start.exec_fd, c_args.data(), c_env.data());
      error = errno;
    } else {
      // As execvp: a program found but not executable is the answer unless
      // one later on the path is.
      error = ENOENT;
      for (const std::string& candidate : start.candidates) {
        ::execve(candidate.c_str(), c_args.data(), c_env.data());
        if (errno != ENOENT && errno != ENOTDIR) error = errno;
      }
    }
  }
  [[maybe_unused]] const ssize_t ignored = ::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

// Starts a child with vfork and exec, as posix_spawn does inside: the child
// borrows this process's memory until its exec (this thread waits meanwhile),
// so that nothing of a large process is copied; it runs only
// `start_forked`, which writes nothing the parent reads but the report. A
// failure to start it is reported through a close-on-exec pipe and thrown.
pid_t fork_exec(const ForkedStart& start, std::vector<char*>& c_args, std::vector<char*>& c_env) {
  Pipe report = make_pipe();
  const pid_t parent = ::getpid();
  sigset_t all, mask;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &mask);
  const pid_t pid = ::vfork();
  if (pid == 0) start_forked(start, parent, mask, report.write.get(), c_args, c_env);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  if (pid < 0) throw_errno(fork_error, "vfork");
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
  // A supervised child is started with vfork and code of ours before its
  // exec, which sets its parent-death signal (posix_spawn has no place for
  // that); the others with posix_spawn.
  std::optional<Supervision> supervision;
  if (options.supervised) supervision.emplace();
  const auto forked = [&](int fd) {
    ForkedStart start{
        .exec_fd = fd,
        .candidates = fd >= 0 ? std::vector<std::string>{} : search_candidates(argv[0]),
        .stdin_fd = in.read.get(),
        .stdout_fd = options.capture_output    ? out.write.get()
                     : options.output_to_error ? STDERR_FILENO
                                               : -1,
        .stderr_fd = err.write.get(),
        .channel_fd = channel.write.get(),
        .working_directory = options.working_directory ? options.working_directory->string() : "",
        .bind_to_parent = options.supervised};
    try {
      return fork_exec(start, c_args, c_env);
    } catch (const std::system_error& error) {
      throw std::system_error(error.code(), "cannot start " + argv[0]);
    }
  };
  pid_t pid = -1;
  if (options.supervised) {
    pid = forked(exec_fd);
  } else if (exec_fd >= 0) {
    int rc = ENOENT;
#if defined(__linux__)
    // The held file through its descriptor's link: the kernel opens it for the
    // exec before the close-on-exec descriptors go, so exactly the held bytes
    // run. Without /proc the link is missing and vfork + fexecve serves.
    const std::string held = "/proc/self/fd/" + std::to_string(exec_fd);
    rc = ::posix_spawn(&pid, held.c_str(), actions.get(), nullptr, c_args.data(), c_env.data());
    if (rc != 0 && rc != ENOENT) throw_errno(rc, "cannot start " + argv[0]);
#endif
    if (rc != 0) pid = forked(exec_fd);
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
       result.standard_error, channel.read, lines ? &*lines : nullptr,
       supervision ? &*supervision : nullptr, pid);

  int status = 0;
  if (supervision) {
    status = supervision->wait(pid);
  } else {
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) throw_errno(errno, "waitpid");
    }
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
