/*
 * Attaches a handler of its own to a named logger and keeps the texts it receives in memory. The
 * formatter reduces a record to level and message, Sink stores the result under its mutex, and
 * lines() and contains() work on copies.
 */
#include "support/captured_log.hpp"

namespace zepra::test {
namespace {

class LevelMessageFormatter : public common::log::Formatter {
 public:
  std::string format(const common::log::LogRecord& record) const override {
    return common::log::level_name(record.levelno) + " " + record.message;
  }
};

}  // namespace

class CapturedLog::Sink : public common::log::Handler {
 public:
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void emit(const std::string& text) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(text);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The old level is read in the initialiser list, before set_level() replaces it, so that the
// destructor can put it back.
CapturedLog::CapturedLog(std::string_view logger_name)
    : logger_(common::log::get_logger(logger_name)),
      previous_level_(logger_.level()),
      sink_(std::make_shared<Sink>()) {
  sink_->set_formatter(std::make_shared<LevelMessageFormatter>());
  logger_.set_level(common::log::LEVEL_INFO);
  logger_.add_handler(sink_);
}

CapturedLog::~CapturedLog() {
  logger_.remove_handler(sink_);
  logger_.set_level(previous_level_);
}

std::vector<std::string> CapturedLog::lines() const { return sink_->lines(); }

bool CapturedLog::contains(std::string_view text) const {
  // The search goes line by line, so text spanning two records is not found.
  for (const auto& line : lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace zepra::test
