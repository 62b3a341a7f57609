/*
 * Turns loosely typed JSON settings into the read-only values a logger is set up from, and dumps
 * them back to JSON. Constructing a LoggerSetting resolves the level first and the formats second,
 * and the format step hands one entry per level to LogFormat::from_json, so a value of the wrong
 * kind throws before the object exists. Level numbers and names that match nothing fall back to
 * INFO, while an unknown key inside a format entry is an error.
 */
#include "common/log/log_setting.hpp"

#include <chrono>
#include <ctime>

#include "common/core/constants.hpp"
#include "common/util/error.hpp"
#include "common/util/text.hpp"
#include "common/util/utc_clock.hpp"
#include "common/util/utf8_path.hpp"

namespace zepra::common::log {
namespace {

// Null and an empty array both give an empty list. That differs from leaving the key out, where
// from_json never calls this and keeps its default packages.
std::vector<std::string> filter_from_json(const Json& value) {
  if (value.is_null()) return {};
  if (!value.is_array()) {
    throw TypeError("Invalid stack trace filter type: Should be dict or StackTraceFilter, Got " +
                    json_kind_name(value) + ".");
  }
  std::vector<std::string> out;
  for (const Json& item : value) {
    if (!item.is_string()) {
      throw TypeError("Invalid stack trace filter entry type: Should be str, Got " +
                      json_kind_name(item) + ".");
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

const std::vector<std::string>& DEFAULT_STACK_TRACE_FILTER_PACKAGES() {
  // Built on the first call; the language guarantees a single initialization even when threads
  // race here.
  static const std::vector<std::string> packages{std::string(PRODUCT_GROUP_NAME_LOWER),
                                                 std::string(PACKAGE_NAME)};
  return packages;
}

const std::filesystem::path& DEFAULT_LOG_DIR() {
  static const std::filesystem::path dir = SCRIPT_DIRECTORY() / "log";
  return dir;
}

const std::filesystem::path& DEFAULT_ERROR_LOG_FILE_PATH() {
  // Only composes the path; the directory and the file are not created here.
  static const std::filesystem::path path =
      DEFAULT_LOG_DIR() / "_error" / (local_file_time_stamp() + ".log");
  return path;
}

bool is_valid_log_level(int level) noexcept {
  for (int valid : VALID_LOG_LEVEL_INT) {
    if (valid == level) return true;
  }
  return false;
}

// ---- LogFormat ----

LogFormat::LogFormat(std::string format_str, bool exc_info, bool stack_info,
                     std::optional<std::vector<std::string>> stack_trace_filter)
    : format_str_(std::move(format_str)),
      exc_info_(exc_info),
      stack_info_(stack_info),
      stack_trace_filter_(stack_trace_filter ? std::move(*stack_trace_filter)
                                             : std::vector<std::string>{}) {}

LogFormat LogFormat::from_json(const Json& entry) {
  if (!entry.is_object()) {
    throw TypeError("Invalid log format type: Should be dict or LogFormat, Got " +
                    json_kind_name(entry) + ".");
  }
  // Start values for keys the entry leaves out, so an empty object gives the same result as a
  // default-constructed LogFormat.
  std::string format_str(DEFAULT_LOG_FORMAT_STR);
  bool exc_info = false;
  bool stack_info = false;
  std::optional<std::vector<std::string>> filter = DEFAULT_STACK_TRACE_FILTER_PACKAGES();
  for (const auto& [key, value] : entry.items()) {
    if (key == CommonLogKey::FORMAT_STR) {
      if (!value.is_string()) {
        throw TypeError("Invalid format string type: Should be str, Got " + json_kind_name(value) +
                        ".");
      }
      format_str = value.get<std::string>();
    } else if (key == CommonLogKey::EXC_INFO) {
      // Flags go through json_truthy with no kind check here, unlike the format text above.
      exc_info = json_truthy(value);
    } else if (key == CommonLogKey::STACK_INFO) {
      stack_info = json_truthy(value);
    } else if (key == CommonLogKey::STACK_TRACE_FILTER) {
      filter = filter_from_json(value);
    } else {
      // A misspelt key fails the whole entry instead of silently leaving a default in force.
      throw TypeError("Unknown log format field: '" + key + "'");
    }
  }
  return LogFormat(std::move(format_str), exc_info, stack_info, std::move(filter));
}

// Uses the same keys and value kinds that from_json reads, so the result can be fed back as a
// format entry.
Json LogFormat::to_dict() const {
  Json out = Json::object();
  out[CommonLogKey::FORMAT_STR] = format_str_;
  out[CommonLogKey::EXC_INFO] = exc_info_;
  out[CommonLogKey::STACK_INFO] = stack_info_;
  out[CommonLogKey::STACK_TRACE_FILTER] = stack_trace_filter_;
  return out;
}

// ---- resolution ----

int resolve_log_level(const Json& log_level) {
  // The JSON library does not count booleans as integers, so without this test true and false
  // would reach the throw at the end.
  if (log_level.is_boolean()) return DEFAULT_LOG_LEVEL;
  if (log_level.is_number_integer()) {
    // Values beyond int are no level either.
    if (log_level.is_number_unsigned()) {
      // The range is tested on the 64-bit value before the cast: 4294967316 would otherwise narrow
      // to 20 and could pass for a level.
      const auto value = log_level.get<std::uint64_t>();
      return value <= 50 && is_valid_log_level(static_cast<int>(value)) ? static_cast<int>(value)
                                                                        : DEFAULT_LOG_LEVEL;
    }
    // Not just for negatives: a Json made from a C++ int, such as the constructor's default level,
    // is stored as signed, so valid levels arrive here too.
    const auto value = log_level.get<std::int64_t>();
    return value >= 0 && value <= 50 && is_valid_log_level(static_cast<int>(value))
               ? static_cast<int>(value)
               : DEFAULT_LOG_LEVEL;
  }
  if (log_level.is_string()) {
    const std::string name = to_upper_ascii(log_level.get_ref<const std::string&>());
    // The two arrays are parallel, so index i must mean the same level in both. A text of digits
    // such as "20" matches no name and gives INFO.
    for (std::size_t i = 0; i < VALID_LOG_LEVEL_STR.size(); ++i) {
      if (VALID_LOG_LEVEL_STR[i] == name) return VALID_LOG_LEVEL_INT[i];
    }
    return DEFAULT_LOG_LEVEL;
  }
  throw TypeError("Invalid log level type: Should be int or str, Got " + json_kind_name(log_level) +
                  ".");
}

LevelFormatMap resolve_log_formats(const std::optional<Json>& log_formats) {
  LevelFormatMap out;
  if (!log_formats || log_formats->is_null()) {
    for (int level : VALID_LOG_LEVEL_INT) out.emplace(level, LogFormat());
    return out;
  }
  if (!log_formats->is_object()) {
    throw TypeError("Invalid log formats type: Should be dict, Got " +
                    json_kind_name(*log_formats) + ".");
  }
  // Upper-cased keys; a later key that becomes equal to an earlier one wins.
  std::map<std::string, const Json*> entries;
  // Holds pointers into log_formats, not copies, so the map must not outlive this call.
  for (const auto& [key, value] : log_formats->items()) entries[to_upper_ascii(key)] = &value;

  static const Json empty_entry = Json::object();
  const auto default_it = entries.find(std::string(CommonLogKey::DEFAULT));
  // Without a "DEFAULT" entry, levels that are not listed parse the empty object and so end up
  // with LogFormat's own defaults.
  const Json& default_entry = default_it != entries.end() ? *default_it->second : empty_entry;
  for (std::size_t i = 0; i < VALID_LOG_LEVEL_STR.size(); ++i) {
    const auto it = entries.find(std::string(VALID_LOG_LEVEL_STR[i]));
    // A level's own entry replaces "DEFAULT" as a whole; the two are not merged. With DEFAULT
    // {"exc_info": true} and ERROR {"format_str": "x"}, ERROR gets exc_info false.
    out.emplace(VALID_LOG_LEVEL_INT[i],
                LogFormat::from_json(it != entries.end() ? *it->second : default_entry));
  }
  return out;
}

// ---- LoggerSetting ----

LoggerSetting::LoggerSetting(std::string logger_name, const Json& log_level,
                             std::optional<std::filesystem::path> log_file_path,
                             const std::optional<Json>& log_formats, bool to_stdout, bool propagate)
    : name_(std::move(logger_name)),
      file_path_(std::move(log_file_path)),
      level_(resolve_log_level(log_level)),
      formats_(resolve_log_formats(log_formats)),
      to_stdout_(to_stdout),
      propagate_(propagate) {}

Json LoggerSetting::to_dict() const {
  Json formats = Json::object();
  for (const auto& [level, format] : formats_) formats[std::to_string(level)] = format.to_dict();
  Json out = Json::object();
  out[CommonLogKey::LOGGER_NAME] = name_;
  if (file_path_) {
    // weakly_canonical accepts a path whose last parts do not exist yet, so the dump works before
    // the log file is created. A relative path is resolved against the working directory at the
    // time of this call, not of construction.
    out[CommonLogKey::LOG_FILE_PATH] =
        path_to_utf8(std::filesystem::weakly_canonical(std::filesystem::absolute(*file_path_)));
  } else {
    out[CommonLogKey::LOG_FILE_PATH] = nullptr;
  }
  out[CommonLogKey::LOG_LEVEL] = level_;
  out[CommonLogKey::LOG_FORMATS] = std::move(formats);
  out[CommonLogKey::TO_STDOUT] = to_stdout_;
  out[CommonLogKey::PROPAGATE] = propagate_;
  return out;
}

}  // namespace zepra::common::log
