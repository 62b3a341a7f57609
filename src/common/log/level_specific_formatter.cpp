/*
 * Turns log records into text and decides how much stack they carry. A format string is parsed
 * once into a list of literal and placeholder segments, and each record is then rendered by
 * walking that list, so format errors surface at construction and not while logging. The
 * level-specific formatter picks one such parsed format by the record's level number. The stack
 * filter rewrites the record's stack text, so it has to run before the record is formatted.
 */
#include "common/log/level_specific_formatter.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <limits>

#include "common/log/stack_trace.hpp"
#include "common/util/error.hpp"
#include "common/util/utc_clock.hpp"
#include "platform/calendar.hpp"

namespace zepra::common::log {
namespace {

// The order must match FIELD_NAMES: the parser stores a name's index there as the field number,
// and `append_field` switches on it.
enum Field : int {
  F_ASCTIME,
  F_NAME,
  F_LEVELNAME,
  F_LEVELNO,
  F_MESSAGE,
  F_FILENAME,
  F_PATHNAME,
  F_MODULE,
  F_FUNCNAME,
  F_LINENO,
  F_MSECS,
  F_CREATED,
};

constexpr std::array<std::string_view, 12> FIELD_NAMES = {
    "asctime",  "name",   "levelname", "levelno", "message", "filename",
    "pathname", "module", "funcName",  "lineno",  "msecs",   "created"};

// The bare function name of a std::source_location function signature
// ("void zepra::x::Y::run(int)" → "run").
std::string_view bare_function_name(std::string_view text) {
  // Parameters go first, so that their blanks and "::" cannot mislead the searches below: "void
  // a::B::run(std::size_t n)" becomes "void a::B::run", then "a::B::run", then "run".
  if (const auto paren = text.find('('); paren != std::string_view::npos)
    text = text.substr(0, paren);
  if (const auto space = text.rfind(' '); space != std::string_view::npos)
    text = text.substr(space + 1);
  if (const auto scope = text.rfind("::"); scope != std::string_view::npos)
    text = text.substr(scope + 2);
  return text;
}

template <typename Integer>
void append_integer(std::string& out, Integer value) {
  // A 64-bit integer needs at most 20 characters, sign included. std::to_chars writes no
  // terminator, so its end pointer marks the length.
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// "YYYY-MM-DD HH:MM:SS,mmm" of `time` in UTC.
void append_utc_asctime(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Rounded down, before 1970 too: the second of -1 ns is -1.
  const auto since_epoch = time.time_since_epoch();
  const auto secs = floor<seconds>(since_epoch);
  // The remainder is never negative, so this lies in 0 to 999: for -1 ns the second is -1 and the
  // milliseconds are 999.
  const auto ms = floor<milliseconds>(since_epoch - secs).count();
  // Records come in bursts within one second: the date and time part is kept
  // per thread and only the milliseconds change.
  thread_local long long cached_second = std::numeric_limits<long long>::min();
  thread_local char cached[64];
  thread_local std::size_t cached_size = 0;
  // The starting value matches no real second, so the first call on a thread always fills the
  // cache.
  if (secs.count() != cached_second) {
    const std::tm utc = platform::utc_calendar(static_cast<std::time_t>(secs.count()));
    const int size =
        std::snprintf(cached, sizeof cached, "%04d-%02d-%02d %02d:%02d:%02d", utc.tm_year + 1900,
                      utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    // snprintf returns the length it wanted to write, which may exceed the buffer, so the size is
    // capped at what was stored; an error gives an empty date.
    cached_size = size < 0 ? 0 : std::min(static_cast<std::size_t>(size), sizeof cached - 1);
    cached_second = secs.count();
  }
  // Three digits with leading zeros: 7 ms gives ",007".
  const char millis[4] = {',', static_cast<char>('0' + ms / 100),
                          static_cast<char>('0' + ms / 10 % 10), static_cast<char>('0' + ms % 10)};
  out.append(cached, cached_size);
  out.append(millis, sizeof millis);
}

void append_field(std::string& out, int field, const LogRecord& record) {
  using namespace std::chrono;
  switch (field) {
    case F_ASCTIME:
      append_utc_asctime(out, record.created);
      return;
    case F_NAME:
      out += record.name;
      return;
    case F_LEVELNAME:
      if (record.levelname.empty()) {
        append_level_name(out, record.levelno);
      } else {
        out += record.levelname;
      }
      return;
    case F_LEVELNO:
      append_integer(out, record.levelno);
      return;
    case F_MESSAGE:
      out += record.message;
      return;
    case F_FILENAME:
      out += record.filename;
      return;
    case F_PATHNAME:
      out += record.pathname;
      return;
    case F_MODULE: {
      const std::string_view filename = record.filename;
      // Only the last extension is cut: "a.b.cpp" gives "a.b". Without a dot, rfind returns npos
      // and the whole name stays.
      out += filename.substr(0, filename.rfind('.'));
      return;
    }
    case F_FUNCNAME:
      out += bare_function_name(record.func_name);
      return;
    case F_LINENO:
      append_integer(out, record.lineno);
      return;
    case F_MSECS: {
      const auto since_epoch = record.created.time_since_epoch();
      // Unlike the milliseconds in asctime, these have no leading zeros: 7 ms gives "7".
      append_integer(out, floor<milliseconds>(since_epoch - floor<seconds>(since_epoch)).count());
      return;
    }
    case F_CREATED: {
      char buffer[64];
      const double seconds = duration<double>(record.created.time_since_epoch()).count();
      const int size = std::snprintf(buffer, sizeof buffer, "%.6f", seconds);
      if (size > 0) out.append(buffer, std::min(static_cast<std::size_t>(size), sizeof buffer - 1));
      return;
    }
    default:
      return;
  }
}

// Adds a block after the text from `start` on, on a line of its own, and
// drops the line breaks that end it.
void append_block(std::string& out, std::size_t start, const std::string& block) {
  // `start` is where this record's text begins. Comparing with it keeps a line break from being
  // added to an empty record, and keeps the trimming below out of text the caller already had in
  // `out`.
  if (out.size() > start && out.back() != '\n') out += '\n';
  out += block;
  while (out.size() > start && out.back() == '\n') out.pop_back();
}

}  // namespace

std::string format_utc_asctime(std::chrono::system_clock::time_point time) {
  std::string out;
  // The length of "2024-05-01 00:30:00,250".
  out.reserve(23);
  append_utc_asctime(out, time);
  return out;
}

// ---- RecordFormatter ----

RecordFormatter::RecordFormatter(std::string_view format_str) {
  std::string literal;
  auto flush_literal = [&] {
    if (!literal.empty()) segments_.push_back({std::move(literal)});
    // A moved-from string has an unspecified value, so it is cleared before it collects the next
    // literal.
    literal.clear();
  };
  for (std::size_t i = 0; i < format_str.size(); ++i) {
    const char c = format_str[i];
    if (c != '%') {
      literal += c;
      continue;
    }
    // Must be tested before the lone percent sign below, or "100%%" would keep both signs.
    if (i + 1 < format_str.size() && format_str[i + 1] == '%') {
      literal += '%';
      ++i;
      continue;
    }
    if (i + 1 >= format_str.size() || format_str[i + 1] != '(') {
      // A lone percent sign is kept as written.
      literal += c;
      continue;
    }
    const auto close = format_str.find(')', i + 2);
    if (close == std::string_view::npos) {
      throw ValueError("Invalid log format: unclosed placeholder in '" + std::string(format_str) +
                       "'");
    }
    const std::string_view name = format_str.substr(i + 2, close - i - 2);
    Segment segment;
    for (std::size_t f = 0; f < FIELD_NAMES.size(); ++f) {
      if (FIELD_NAMES[f] == name) segment.field = static_cast<int>(f);
    }
    if (segment.field < 0)
      throw ValueError("Invalid log format field: '" + std::string(name) + "'");
    std::size_t j = close + 1;
    // For "%(levelname)-8s" the flag sets `left_align`, the digits give width 8 and `j` stops at
    // the "s". A leading zero is just a digit: "%(lineno)05d" means width 5, padded with spaces.
    if (j < format_str.size() && format_str[j] == '-') {
      segment.left_align = true;
      ++j;
    }
    while (j < format_str.size() && format_str[j] >= '0' && format_str[j] <= '9') {
      segment.width = segment.width * 10 + static_cast<std::size_t>(format_str[j] - '0');
      ++j;
    }
    // The conversion is checked but not stored: "s" and "d" give the same output for every field.
    if (j >= format_str.size() || (format_str[j] != 's' && format_str[j] != 'd')) {
      throw ValueError("Invalid log format: placeholder '" + std::string(name) +
                       "' needs the conversion s or d");
    }
    // Text collected before the placeholder has to become a segment first, or the output order
    // would change.
    flush_literal();
    segments_.push_back(std::move(segment));
    // `i` rests on the conversion letter, and the loop's own increment steps past it.
    i = j;
  }
  flush_literal();
}

std::string RecordFormatter::format(const LogRecord& record) const {
  std::string out;
  out.reserve(128 + record.message.size());
  format_to(out, record);
  return out;
}

void RecordFormatter::format_to(std::string& out, const LogRecord& record) const {
  // `out` may already hold text from the caller; everything below works only from this position
  // on.
  const std::size_t start = out.size();
  for (const Segment& segment : segments_) {
    if (segment.field < 0) {
      out += segment.literal;
      continue;
    }
    const std::size_t at = out.size();
    append_field(out, segment.field, record);
    // The width counts bytes, padded with spaces on the left unless "-" asks
    // for the right.
    const std::size_t size = out.size() - at;
    // "INFO" with width 8 gets four spaces. A value longer than the width is kept whole, never
    // cut.
    if (segment.width > size) {
      if (segment.left_align) {
        out.append(segment.width - size, ' ');
      } else {
        out.insert(at, segment.width - size, ' ');
      }
    }
  }
  // The exception text comes before the stack text. An empty one leaves no blank line, since
  // `append_block` removes the break it added.
  if (record.exc_text) append_block(out, start, *record.exc_text);
  if (record.stack_text && !record.stack_text->empty())
    append_block(out, start, *record.stack_text);
}

// ---- LevelSpecificFormatter ----

LevelSpecificFormatter::LevelSpecificFormatter(const LevelFormatMap& formats)
    : default_(DEFAULT_LOG_FORMAT_STR) {
  for (int level : VALID_LOG_LEVEL_INT) {
    const auto it = formats.find(level);
    // The parsed formatter copies its literals, so the view into `formats` is needed only during
    // this call.
    by_level_.emplace_back(
        level, RecordFormatter(it != formats.end() ? std::string_view(it->second.format_str())
                                                   : DEFAULT_LOG_FORMAT_STR));
  }
}

const RecordFormatter& LevelSpecificFormatter::formatter_for(int level) const {
  // Only an exact match counts: a number between two named levels gets `default_`, not the nearest
  // level's format.
  for (const auto& [named, formatter] : by_level_) {
    if (named == level) return formatter;
  }
  return default_;
}

std::string LevelSpecificFormatter::format(const LogRecord& record) const {
  return formatter_for(record.levelno).format(record);
}

void LevelSpecificFormatter::format_to(std::string& out, const LogRecord& record) const {
  formatter_for(record.levelno).format_to(out, record);
}

// ---- DesignatedPackagesOnlyStackFilter ----

DesignatedPackagesOnlyStackFilter::DesignatedPackagesOnlyStackFilter(LevelFormatMap formats)
    : formats_(std::move(formats)) {}

bool DesignatedPackagesOnlyStackFilter::filter(LogRecord& record) {
  if (!record.stack_text || record.stack_text->empty()) return true;
  const auto format = formats_.find(record.levelno);
  if (format == formats_.end()) return true;
  const std::vector<std::string>& packages = format->second.stack_trace_filter();
  std::vector<StackFrame> kept;
  // An empty list can keep no frame, so the cost of capturing the stack is spared.
  if (!packages.empty()) {
    // This captures the stack of the running thread, not the one in the record, so the filter must
    // run inside the logging call itself.
    for (StackFrame& frame : capture_stack()) {
      for (const std::string& package : packages) {
        if (frame.path.find(package) != std::string::npos) {
          kept.push_back(std::move(frame));
          // One match is enough. Going on would test a frame that has been moved from, and could
          // add it twice when both "pytrellon" and "pytrellon-common" match.
          break;
        }
      }
    }
  }
  record.stack_text = render_stack(kept);
  return true;
}

LevelDefaults make_level_defaults(const LevelFormatMap& formats) {
  // A handful of levels: a flat table, looked up by every logging call.
  std::vector<std::pair<int, std::pair<bool, bool>>> table;
  // Stays in force for unlisted levels when `formats` has no INFO entry: neither exception nor
  // stack.
  std::pair<bool, bool> other{false, false};
  for (const auto& [level, format] : formats) {
    table.push_back({level, {format.exc_info(), format.stack_info()}});
    if (level == LEVEL_INFO) other = table.back().second;
  }
  // The table is moved into the function, which therefore does not depend on the lifetime of
  // `formats`.
  return [table = std::move(table), other](int level) {
    for (const auto& [named, defaults] : table) {
      if (named == level) return defaults;
    }
    return other;
  };
}

}  // namespace zepra::common::log
