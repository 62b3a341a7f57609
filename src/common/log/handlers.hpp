#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "common/log/logger.hpp"

namespace zepra::common::log {

// The line break after every record of the file and standard-output outputs:
// CR LF on Windows, LF elsewhere.
#if defined(_WIN32)
inline constexpr std::string_view LOG_LINE_BREAK = "\r\n";
#else
inline constexpr std::string_view LOG_LINE_BREAK = "\n";
#endif

namespace detail {
class LogFile;
}  // namespace detail

// Appends records, UTF-8, to a file. Each record is written whole. By default
// it is also handed to the OS at once, in one write, so that a crash loses
// nothing that was logged; without `flush_each_record` records are buffered
// (64 KiB at most) until `flush` or `close`.
//
// The file outputs of a process that name the same file share one open file,
// opened once; records of different outputs reach it whole, one at a time. It
// is closed when the last of them is closed or destroyed.
//
// A write that fails (a full disk) is reported once per file on standard
// error, naming the file; logging goes on.
class FileHandler : public Handler {
 public:
  // Opens `path` for appending (or shares the file already open under that
  // absolute path); throws OSError when it cannot be opened. The directory
  // must exist.
  explicit FileHandler(const std::filesystem::path& path, bool flush_each_record = true);

  const std::filesystem::path& path() const noexcept { return path_; }

 protected:
  void emit(const std::string& text) override;
  void do_flush() override;
  void do_close() override;

 private:
  void report_write_failure(const std::error_code& error);

  std::filesystem::path path_;
  bool flush_each_record_;
  std::shared_ptr<detail::LogFile> file_;
};

// Writes records to standard output.
class StdoutHandler : public Handler {
 protected:
  void emit(const std::string& text) override;
  void do_flush() override;

 private:
  std::string line_;  // the record and its line break, kept for the next one's room
};

}  // namespace zepra::common::log
