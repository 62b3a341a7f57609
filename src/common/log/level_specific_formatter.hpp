#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/log/log_setting.hpp"
#include "common/log/logger.hpp"

namespace zepra::common::log {

// Renders records with a format of "%(field)s" placeholders; all other text is
// copied unchanged and "%%" gives one percent sign. A placeholder may carry a
// "-" flag and a width ("%(levelname)-8s") and the conversion "s" or "d".
// Fields: asctime (creation time in UTC, "2024-05-01 00:30:00,250"), name,
// levelname, levelno, message, filename, pathname, module, funcName, lineno,
// msecs, created. The record's exception text and then its stack text follow
// the line, each after a line break unless the text so far ends with one.
class RecordFormatter : public Formatter {
 public:
  // Throws ValueError for an unknown field or a malformed placeholder.
  explicit RecordFormatter(std::string_view format_str);

  std::string format(const LogRecord& record) const override;
  void format_to(std::string& out, const LogRecord& record) const override;

 private:
  struct Segment {
    std::string literal;  // copied text; empty for a placeholder
    int field = -1;       // placeholder field, or -1 for a literal
    bool left_align = false;
    std::size_t width = 0;
  };
  std::vector<Segment> segments_;
};

// "YYYY-MM-DD HH:MM:SS,mmm" of `time` in UTC.
std::string format_utc_asctime(std::chrono::system_clock::time_point time);

// One formatter per named level, built from the logger's level formats (a level
// missing from the map uses DEFAULT_LOG_FORMAT_STR), and a default one with
// DEFAULT_LOG_FORMAT_STR for every other level number. Immutable after
// construction, so all outputs of a logger may share it.
class LevelSpecificFormatter : public Formatter {
 public:
  // Throws ValueError for an invalid format text.
  explicit LevelSpecificFormatter(const LevelFormatMap& formats);

  std::string format(const LogRecord& record) const override;
  void format_to(std::string& out, const LogRecord& record) const override;

 private:
  const RecordFormatter& formatter_for(int level) const;

  std::vector<std::pair<int, RecordFormatter>> by_level_;  // a handful: looked up in order
  RecordFormatter default_;
};

// Cuts a record's stack text down to the frames of the system's own sources:
// for a record of a named level that carries a stack text, the current call
// stack is captured and only the frames whose source path contains an entry of
// the level's `stack_trace_filter` are kept. Always lets the record through.
class DesignatedPackagesOnlyStackFilter : public Filter {
 public:
  explicit DesignatedPackagesOnlyStackFilter(LevelFormatMap formats);

  bool filter(LogRecord& record) override;

 private:
  LevelFormatMap formats_;
};

// The per-level exception and stack defaults of `formats` as a logger takes
// them: the level's (exc_info, stack_info), INFO's for other level numbers.
LevelDefaults make_level_defaults(const LevelFormatMap& formats);

}  // namespace zepra::common::log
