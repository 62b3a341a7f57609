#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/logger.hpp"

namespace zepra::test {

// An output that keeps every record as its formatter rendered it; give it to a
// logger (or to `setup_logger` as a custom output) to check rendered lines.
class RenderedLogCapture : public common::log::Handler {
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

// One record seen by a `LogCapture`.
struct CapturedRecord {
  int level = 0;
  std::string logger;
  std::string message;
};

// Collects every record that reaches a logger (its own and its children's, by
// propagation). While it lives the logger's level is DEBUG; the destructor
// detaches the capture and puts the level back.
class LogCapture {
 public:
  explicit LogCapture(std::string_view logger_name);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedRecord> records() const;
  // The messages in order, optionally only those of `min_level` and above.
  std::vector<std::string> messages(int min_level = 0) const;
  // The messages of exactly `level`.
  std::vector<std::string> messages_at(int level) const;
  // Whether some message contains `text`.
  bool contains(std::string_view text) const;
  // The records of `min_level` and above as "<LEVEL> <message>" lines.
  std::vector<std::string> leveled_lines(int min_level = 0) const;
  // Whether some "<LEVEL> <message>" line contains `text`.
  bool contains_line(std::string_view text) const;
  void clear();

 private:
  class Collector;
  common::log::Logger& logger_;
  int previous_level_;
  std::shared_ptr<Collector> collector_;
};

}  // namespace zepra::test
