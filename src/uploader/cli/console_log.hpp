#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "common/log/logger.hpp"

namespace zepra::uploader::cli {

// Renders records with a console format such as `CLI_CONSOLE_LOG_FORMAT`:
// "%(asctime)s" is the local creation time ("2024-05-01 09:30:00,250"),
// "%(levelname)s" the level name wrapped in its terminal colour sequence,
// "%(message)s" the message and "%(name)s" the logger's name; other text is
// copied. Exception text, when the record carries one, follows on the next line.
//
// Colours: DEBUG cyan, INFO green, WARNING yellow, ERROR red, CRITICAL bold
// red; only the level name is coloured, and long lines are left to the
// terminal to wrap. The sequences are always written, whatever standard
// output is.
class ConsoleLogFormatter : public common::log::Formatter {
 public:
  explicit ConsoleLogFormatter(std::string format);
  std::string format(const common::log::LogRecord& record) const override;

 private:
  std::string format_;
};

// An output that writes each rendered record and a line break to a C stream
// (standard output by default) and flushes it at once, so that console lines
// and the output of child programs sharing the console stay in order.
class ConsoleLogHandler : public common::log::Handler {
 public:
  explicit ConsoleLogHandler(std::FILE* stream = stdout);

 protected:
  void emit(const std::string& text) override;
  void do_flush() override;

 private:
  std::FILE* stream_;
};

// The bootstrap command's console output: a ConsoleLogHandler on `stream`
// (standard output; standard error with --json) with a ConsoleLogFormatter
// for `CLI_CONSOLE_LOG_FORMAT`.
std::shared_ptr<common::log::Handler> make_console_log_handler(std::FILE* stream = stdout);

// While one lives, the ConsoleLogHandlers of this process write nothing (log
// files still do): for a line that another program shows in its place.
// Nests; any thread.
class ConsoleSilence {
 public:
  ConsoleSilence();
  ~ConsoleSilence();
  ConsoleSilence(const ConsoleSilence&) = delete;
  ConsoleSilence& operator=(const ConsoleSilence&) = delete;
};

}  // namespace zepra::uploader::cli
