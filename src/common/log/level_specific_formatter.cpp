#include "common/log/level_specific_formatter.hpp"

#include <array>
#include <cstdio>
#include <ctime>
#include <limits>

#include "common/log/stack_trace.hpp"
#include "common/util/error.hpp"

namespace zepra::common::log {
namespace {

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
std::string bare_function_name(const std::string& signature) {
  std::string_view text(signature);
  if (const auto paren = text.find('('); paren != std::string_view::npos)
    text = text.substr(0, paren);
  if (const auto space = text.rfind(' '); space != std::string_view::npos)
    text = text.substr(space + 1);
  if (const auto scope = text.rfind("::"); scope != std::string_view::npos)
    text = text.substr(scope + 2);
  return std::string(text);
}

void append_utc_asctime(std::string& out, std::chrono::system_clock::time_point time);

// The text of the fields that most formats hold, appended without a copy.
bool append_plain_field(std::string& out, int field, const LogRecord& record) {
  switch (field) {
    case F_ASCTIME:
      append_utc_asctime(out, record.created);
      return true;
    case F_NAME:
      out += record.name;
      return true;
    case F_MESSAGE:
      out += record.message;
      return true;
    case F_LEVELNAME:
      if (record.levelname.empty()) return false;
      out += record.levelname;
      return true;
    default:
      return false;
  }
}

std::string field_text(int field, const LogRecord& record) {
  using namespace std::chrono;
  switch (field) {
    case F_ASCTIME:
      return format_utc_asctime(record.created);
    case F_NAME:
      return record.name;
    case F_LEVELNAME:
      return record.levelname.empty() ? level_name(record.levelno) : record.levelname;
    case F_LEVELNO:
      return std::to_string(record.levelno);
    case F_MESSAGE:
      return record.message;
    case F_FILENAME:
      return record.filename;
    case F_PATHNAME:
      return record.pathname;
    case F_MODULE: {
      const auto dot = record.filename.rfind('.');
      return dot == std::string::npos ? record.filename : record.filename.substr(0, dot);
    }
    case F_FUNCNAME:
      return bare_function_name(record.func_name);
    case F_LINENO:
      return std::to_string(record.lineno);
    case F_MSECS: {
      const auto ms = duration_cast<milliseconds>(record.created.time_since_epoch()).count() % 1000;
      return std::to_string(ms < 0 ? ms + 1000 : ms);
    }
    case F_CREATED: {
      char buffer[64];
      const double seconds = duration<double>(record.created.time_since_epoch()).count();
      std::snprintf(buffer, sizeof buffer, "%.6f", seconds);
      return buffer;
    }
    default:
      return {};
  }
}

void append_block(std::string& out, const std::string& block) {
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += block;
  while (!out.empty() && out.back() == '\n') out.pop_back();
}

}  // namespace

namespace {

void append_utc_asctime(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since_epoch = time.time_since_epoch();
  auto secs = duration_cast<seconds>(since_epoch);
  auto ms = duration_cast<milliseconds>(since_epoch - secs).count();
  if (ms < 0) {
    ms += 1000;
    secs -= seconds(1);
  }
  // Records come in bursts within one second: the date and time part is kept
  // per thread and only the milliseconds change.
  thread_local long long cached_second = std::numeric_limits<long long>::min();
  thread_local char cached[64];
  if (secs.count() != cached_second) {
    const std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm utc{};
#if defined(_WIN32)
    gmtime_s(&utc, &t);
#else
    gmtime_r(&t, &utc);
#endif
    std::snprintf(cached, sizeof cached, "%04d-%02d-%02d %02d:%02d:%02d", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    cached_second = secs.count();
  }
  const char millis[4] = {',', static_cast<char>('0' + ms / 100),
                          static_cast<char>('0' + ms / 10 % 10), static_cast<char>('0' + ms % 10)};
  out.append(cached);
  out.append(millis, sizeof millis);
}

}  // namespace

std::string format_utc_asctime(std::chrono::system_clock::time_point time) {
  std::string out;
  out.reserve(23);
  append_utc_asctime(out, time);
  return out;
}

// ---- RecordFormatter ----

RecordFormatter::RecordFormatter(std::string_view format_str) {
  std::string literal;
  auto flush_literal = [&] {
    if (!literal.empty()) segments_.push_back({std::move(literal)});
    literal.clear();
  };
  for (std::size_t i = 0; i < format_str.size(); ++i) {
    const char c = format_str[i];
    if (c != '%') {
      literal += c;
      continue;
    }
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
    if (j < format_str.size() && format_str[j] == '-') {
      segment.left_align = true;
      ++j;
    }
    while (j < format_str.size() && format_str[j] >= '0' && format_str[j] <= '9') {
      segment.width = segment.width * 10 + static_cast<std::size_t>(format_str[j] - '0');
      ++j;
    }
    if (j >= format_str.size() || (format_str[j] != 's' && format_str[j] != 'd')) {
      throw ValueError("Invalid log format: placeholder '" + std::string(name) +
                       "' needs the conversion s or d");
    }
    flush_literal();
    segments_.push_back(std::move(segment));
    i = j;
  }
  flush_literal();
}

std::string RecordFormatter::format(const LogRecord& record) const {
  std::string out;
  out.reserve(128 + record.message.size());
  for (const Segment& segment : segments_) {
    if (segment.field < 0) {
      out += segment.literal;
      continue;
    }
    if (segment.width == 0 && append_plain_field(out, segment.field, record)) continue;
    const std::string text = field_text(segment.field, record);
    const std::size_t pad = segment.width > text.size() ? segment.width - text.size() : 0;
    if (!segment.left_align) out.append(pad, ' ');
    out += text;
    if (segment.left_align) out.append(pad, ' ');
  }
  if (record.exc_text) append_block(out, *record.exc_text);
  if (record.stack_text && !record.stack_text->empty()) append_block(out, *record.stack_text);
  return out;
}

// ---- LevelSpecificFormatter ----

LevelSpecificFormatter::LevelSpecificFormatter(const LevelFormatMap& formats)
    : default_(DEFAULT_LOG_FORMAT_STR) {
  for (int level : VALID_LOG_LEVEL_INT) {
    const auto it = formats.find(level);
    by_level_.emplace(
        level, RecordFormatter(it != formats.end() ? std::string_view(it->second.format_str())
                                                   : DEFAULT_LOG_FORMAT_STR));
  }
}

std::string LevelSpecificFormatter::format(const LogRecord& record) const {
  const auto it = by_level_.find(record.levelno);
  return (it != by_level_.end() ? it->second : default_).format(record);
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
  if (!packages.empty()) {
    for (StackFrame& frame : capture_stack()) {
      for (const std::string& package : packages) {
        if (frame.path.find(package) != std::string::npos) {
          kept.push_back(std::move(frame));
          break;
        }
      }
    }
  }
  record.stack_text = render_stack(kept);
  return true;
}

LevelDefaults make_level_defaults(const LevelFormatMap& formats) {
  // Shared, so that the copy a logging call takes stays cheap.
  auto table = std::make_shared<std::map<int, std::pair<bool, bool>>>();
  for (const auto& [level, format] : formats)
    (*table)[level] = {format.exc_info(), format.stack_info()};
  return [table = std::shared_ptr<const std::map<int, std::pair<bool, bool>>>(std::move(table))](
             int level) {
    auto it = table->find(level);
    if (it == table->end()) it = table->find(LEVEL_INFO);
    return it != table->end() ? it->second : std::pair{false, false};
  };
}

}  // namespace zepra::common::log
