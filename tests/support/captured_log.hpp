#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/logger.hpp"

namespace zepra::test {

// Collects the records of one logger as "<LEVEL> <message>" lines while it
// lives, and sets the logger's level to INFO (restored afterwards).
class CapturedLog {
 public:
  explicit CapturedLog(std::string_view logger_name);
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<std::string> lines() const;
  // Whether some line contains `text`.
  bool contains(std::string_view text) const;

 private:
  class Sink;
  common::log::Logger& logger_;
  int previous_level_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace zepra::test
