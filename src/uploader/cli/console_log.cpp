/*
 * Turns log records into coloured text and writes them to a C stream, unless a process-wide count
 * of living ConsoleSilence objects is above zero. make_console_log_handler joins the parts: it
 * enables console colours, then gives a handler on the stream a formatter that holds the console
 * format. The formatter keeps nothing but its format text, and the handler only borrows the
 * stream, which must outlive it.
 */
#include "uploader/cli/console_log.hpp"

#include <atomic>
#include <chrono>
#include <ctime>

#include "common/util/utc_clock.hpp"
#include "platform/calendar.hpp"
#include "platform/console.hpp"
#include "uploader/core/constants.hpp"

namespace zepra::uploader::cli {
namespace {

// The levels work as thresholds, tested from the highest down, so a level between two named ones
// takes the colour of the lower one.
std::string_view colour_of(int level) {
  if (level >= common::log::LEVEL_CRITICAL) return "\x1b[1;31m";
  if (level >= common::log::LEVEL_ERROR) return "\x1b[31m";
  if (level >= common::log::LEVEL_WARNING) return "\x1b[33m";
  if (level >= common::log::LEVEL_INFO) return "\x1b[32m";
  return "\x1b[36m";
}

constexpr std::string_view RESET = "\x1b[0m";

// A count rather than a flag, so that silences can overlap: when one of two ends, the count drops
// from 2 to 1 and the console stays quiet.
std::atomic<int> silences{0};

std::string local_asctime(std::chrono::system_clock::time_point when) {
  const auto since_epoch = when.time_since_epoch();
  // floor goes to the earlier second even before the epoch, which keeps the milliseconds within 0
  // to 999: -0.25 s becomes second -1 and 750 ms.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
  const std::tm local = platform::local_calendar(static_cast<std::time_t>(seconds.count()));
  char buffer[40];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  char out[48];
  std::snprintf(out, sizeof out, "%.*s,%03d", static_cast<int>(n), buffer,
                static_cast<int>(millis));
  return out;
}

}  // namespace

ConsoleLogFormatter::ConsoleLogFormatter(std::string format) : format_(std::move(format)) {}

// Goes through the format once, from left to right. Inserted text is not scanned again, so a
// message that contains "%(name)s" is shown as it is.
std::string ConsoleLogFormatter::format(const common::log::LogRecord& record) const {
  std::string out;
  std::size_t i = 0;
  while (i < format_.size()) {
    if (format_.compare(i, 2, "%(") == 0) {
      const std::size_t close = format_.find(")s", i + 2);
      if (close != std::string::npos) {
        const std::string_view field = std::string_view(format_).substr(i + 2, close - i - 2);
        bool known = true;
        if (field == "asctime") {
          out += local_asctime(record.created);
        } else if (field == "levelname") {
          out += colour_of(record.levelno);
          out +=
              record.levelname.empty() ? common::log::level_name(record.levelno) : record.levelname;
          out += RESET;
        } else if (field == "message") {
          out += record.message;
        } else if (field == "name") {
          out += record.name;
        } else {
          // An unknown field is no error: the scan falls through to the plain copy below, and
          // "%(foo)s" appears unchanged, character by character.
          known = false;
        }
        if (known) {
          i = close + 2;
          continue;
        }
      }
    }
    out += format_[i++];
  }
  if (record.exc_text && !record.exc_text->empty()) {
    if (!out.ends_with('\n')) out += '\n';
    out += *record.exc_text;
  }
  return out;
}

ConsoleLogHandler::ConsoleLogHandler(std::FILE* stream) : stream_(stream) {}

void ConsoleLogHandler::emit(const std::string& text) {
  // A record that arrives during a silence is dropped, not kept for later.
  if (silences.load() > 0) return;
  std::fwrite(text.data(), 1, text.size(), stream_);
  std::fputc('\n', stream_);
  std::fflush(stream_);
}

void ConsoleLogHandler::do_flush() { std::fflush(stream_); }

ConsoleSilence::ConsoleSilence() { ++silences; }

ConsoleSilence::~ConsoleSilence() { --silences; }

std::shared_ptr<common::log::Handler> make_console_log_handler(std::FILE* stream) {
  platform::enable_console_colours();
  auto handler = std::make_shared<ConsoleLogHandler>(stream);
  handler->set_formatter(
      std::make_shared<ConsoleLogFormatter>(std::string(CLI_CONSOLE_LOG_FORMAT)));
  return handler;
}

}  // namespace zepra::uploader::cli
