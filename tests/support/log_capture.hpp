#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/logger.hpp"

namespace zepra::test {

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
  void clear();

 private:
  class Collector;
  common::log::Logger& logger_;
  int previous_level_;
  std::shared_ptr<Collector> collector_;
};

}  // namespace zepra::test
