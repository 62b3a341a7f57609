#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zepra::platform {

// A stream of text lines from a child beside its standard streams: the child
// inherits the write end of a pipe, which the variable `variable` of its
// environment names (read it with `ChannelWriter::from_environment`,
// platform/child_channel.hpp). Each line the child writes reaches `on_line`,
// without its line break, in the thread that waits for the child and while it
// runs; `cut` is true when the line was longer than `max_line` bytes, and only
// its first `max_line` bytes are given (the rest up to its line break is
// dropped). Bytes after the last line break are a last line. The wait ends
// once the child has ended and every holder of the write end has closed it.
// `on_line` must not throw.
struct LineChannel {
  std::string variable;
  std::function<void(std::string_view line, bool cut)> on_line;
  std::size_t max_line = 64 * 1024;
};

// How a child process is started. By default it inherits the console (standard
// input, output and error), the environment and the working directory.
struct ProcessOptions {
  // Working directory of the child; absent: the parent's.
  std::optional<std::filesystem::path> working_directory;
  // Environment changes on top of the parent's: a value sets the variable,
  // absent removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  // Captures standard output and standard error instead of inheriting them.
  bool capture_output = false;
  // The child's standard output is this process's standard error (whose own
  // standard output then holds what this process alone writes there); not
  // with `capture_output`.
  bool output_to_error = false;
  // Text fed to standard input (which is then closed); absent: inherited.
  std::optional<std::string> input;
  // A line channel from the child; absent: none.
  std::optional<LineChannel> channel;
};

struct ProcessResult {
  // The child's exit code; a child ended by a signal gives 128 + the signal.
  int exit_code = -1;
  std::string standard_output;  // when captured
  std::string standard_error;   // when captured
};

// Starts `argv` directly, without a shell, and waits for it to end. `argv[0]`
// is the program: a path, or a bare name looked up on PATH. Fails with
// OSError-like std::system_error when the program cannot be started.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The exit status that the parent of a process ending with `code` sees: the
// low 8 bits on POSIX, the whole code on Windows.
int visible_exit_status(int code) noexcept;

// Quotes one argument by the rules that the Windows C runtime uses to split a
// command line, so that the child receives exactly `argument`.
std::string quote_windows_argument(const std::string& argument);

// Joins `argv` into one Windows command line with `quote_windows_argument`.
std::string build_windows_command_line(const std::vector<std::string>& argv);

}  // namespace zepra::platform
