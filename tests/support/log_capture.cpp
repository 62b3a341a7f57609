/*
 * Attaches a collecting handler to a logger and answers questions about what was logged. An
 * emitted record is packed by a formatter into one string of level, logger name and message, which
 * the handler unpacks and stores under a mutex. The query methods work on a copy taken under that
 * mutex, so they may run while other threads still log, and two calls in a row can see different
 * records.
 */
#include "support/log_capture.hpp"

#include <mutex>

namespace zepra::test {

namespace {

// A handler sees only rendered text, so the capture renders the fields it wants
// into one text, split apart again in `emit`.
constexpr char SEPARATOR = '\x1f';

class FieldFormatter : public common::log::Formatter {
 public:
  std::string format(const common::log::LogRecord& record) const override {
    return std::to_string(record.levelno) + SEPARATOR + record.name + SEPARATOR + record.message;
  }
};

}  // namespace

class LogCapture::Collector : public common::log::Handler {
 public:
  Collector() { set_formatter(std::make_shared<FieldFormatter>()); }

  std::vector<CapturedRecord> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 protected:
  void emit(const std::string& text) override {
    // Only the first two separators split the text, so a message that contains the separator
    // itself stays whole: with | for it, "20|app|a|b" gives level 20, logger "app" and message
    // "a|b".
    const auto first = text.find(SEPARATOR);
    const auto second = text.find(SEPARATOR, first + 1);
    std::lock_guard lock(mutex_);
    records_.push_back({std::stoi(text.substr(0, first)),
                        text.substr(first + 1, second - first - 1), text.substr(second + 1)});
  }

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedRecord> records_;
};

// The old level is read in the initializer list, before the body lowers it.
LogCapture::LogCapture(std::string_view logger_name)
    : logger_(common::log::get_logger(logger_name)),
      previous_level_(logger_.level()),
      collector_(std::make_shared<Collector>()) {
  logger_.set_level(common::log::LEVEL_DEBUG);
  logger_.add_handler(collector_);
}

// Captures on one logger must end in reverse order of creation: a second one saved DEBUG as the
// previous level, and ending it last would leave the logger at DEBUG.
LogCapture::~LogCapture() {
  logger_.remove_handler(collector_);
  logger_.set_level(previous_level_);
}

std::vector<CapturedRecord> LogCapture::records() const { return collector_->records(); }

std::vector<std::string> LogCapture::messages(int min_level) const {
  std::vector<std::string> out;
  for (const auto& record : records()) {
    if (record.level >= min_level) out.push_back(record.message);
  }
  return out;
}

std::vector<std::string> LogCapture::messages_at(int level) const {
  std::vector<std::string> out;
  for (const auto& record : records()) {
    if (record.level == level) out.push_back(record.message);
  }
  return out;
}

std::vector<std::string> LogCapture::leveled_lines(int min_level) const {
  std::vector<std::string> out;
  for (const auto& record : records()) {
    if (record.level >= min_level) {
      out.push_back(common::log::level_name(record.level) + " " + record.message);
    }
  }
  return out;
}

// The search runs over level and message joined by a space, so a text can pin both at once,
// whereas `contains` looks at the message alone.
bool LogCapture::contains_line(std::string_view text) const {
  for (const auto& line : leveled_lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

bool LogCapture::contains(std::string_view text) const {
  for (const auto& record : records()) {
    if (record.message.find(text) != std::string::npos) return true;
  }
  return false;
}

void LogCapture::clear() { collector_->clear(); }

}  // namespace zepra::test
