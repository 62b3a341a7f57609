#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/os_handle.hpp"

namespace zepra::platform {

// The child's end of a `LineChannel` (platform/process.hpp): the pipe's write
// end that the parent handed down, named by a variable of the environment (a
// descriptor number on POSIX, a handle value on Windows).
//
// Move-only; the write end is closed on destruction, which the parent sees as
// the channel's end once the child has ended too.
class ChannelWriter {
 public:
  // Takes the write end named by the variable `variable` and removes the
  // variable from the environment; the end is then no longer inherited by
  // this program's own children. Absent when the variable is unset or empty.
  // Fails with std::system_error when its value names no open pipe or file.
  static std::optional<ChannelWriter> from_environment(const std::string& variable);

  // Writes all of `data`, going on after short writes and interruptions.
  // Returns the error of the write that failed (EPIPE or its Windows
  // counterpart once the reader is gone; the process does not end on it), or
  // no error.
  std::error_code write_all(std::string_view data) noexcept;

 private:
  explicit ChannelWriter(OsHandle handle) noexcept : handle_(std::move(handle)) {}

  OsHandle handle_;
};

// Splits a byte stream into the lines of a `LineChannel`: line breaks are LF
// (a CR before one is dropped too); a line longer than the limit is given
// cut, once. Shared by the POSIX and Windows sides.
class LineSplitter {
 public:
  LineSplitter(const std::function<void(std::string_view, bool)>& on_line, std::size_t max_line)
      : on_line_(on_line), max_line_(max_line) {}
  void feed(std::string_view bytes);
  // Gives the bytes after the last line break as a last line.
  void finish();

 private:
  void emit();

  const std::function<void(std::string_view, bool)>& on_line_;
  std::size_t max_line_;
  std::string line_;
  bool cut_ = false;
};

}  // namespace zepra::platform
