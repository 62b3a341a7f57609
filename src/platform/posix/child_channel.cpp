#include "platform/child_channel.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/process_info.hpp"

namespace zepra::platform {

std::optional<ChannelWriter> ChannelWriter::from_environment(const std::string& variable) {
  const std::optional<std::string> text = get_env(variable);
  if (!text || text->empty()) return std::nullopt;
  unset_env(variable);
  const std::string_view value(*text);
  int fd = -1;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), fd);
  struct stat status {};
  if (error != std::errc() || end != value.data() + value.size() || fd < 3 ||
      ::fstat(fd, &status) != 0 || !(S_ISFIFO(status.st_mode) || S_ISREG(status.st_mode))) {
    throw std::system_error(EBADF, std::generic_category(),
                            variable + " names no open pipe or file");
  }
  // Ours alone: a program this one starts does not inherit it.
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  return ChannelWriter(OsHandle(fd));
}

std::error_code ChannelWriter::write_all(std::string_view data) noexcept {
  // A reader that is gone must not end this process with SIGPIPE: the signal
  // is blocked in this thread for the write and taken back when it came.
  sigset_t pipe_signal, old_mask, pending;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigemptyset(&pending);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
  const std::error_code failure = handle_.write_all(data);
  if (failure == std::errc::broken_pipe && !was_pending) {
    const timespec now{0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return failure;
}

}  // namespace zepra::platform
