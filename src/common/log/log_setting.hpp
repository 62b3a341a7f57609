#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/constants.hpp"
#include "common/log/logger.hpp"
#include "common/util/json_value.hpp"

namespace zepra::common::log {

inline constexpr int DEFAULT_LOG_LEVEL = LEVEL_INFO;
inline constexpr std::array<int, 5> VALID_LOG_LEVEL_INT = {LEVEL_DEBUG, LEVEL_INFO, LEVEL_WARNING,
                                                           LEVEL_ERROR, LEVEL_CRITICAL};
inline constexpr std::array<std::string_view, 5> VALID_LOG_LEVEL_STR = {"DEBUG", "INFO", "WARNING",
                                                                        "ERROR", "CRITICAL"};
inline constexpr std::string_view DEFAULT_LOG_FORMAT_STR =
    "%(asctime)s <%(name)s> [%(levelname)s] %(message)s";
inline constexpr std::string_view DEFAULT_DEBUG_LOG_FORMAT_STR =
    "%(asctime)s <%(name)s> [%(filename)s.%(funcName)s] [%(levelname)s] %(message)s";

// "pytrellon", "pytrellon-common": substrings of the shared library's source paths.
const std::vector<std::string>& DEFAULT_STACK_TRACE_FILTER_PACKAGES();
// SCRIPT_DIRECTORY / "log".
const std::filesystem::path& DEFAULT_LOG_DIR();
// DEFAULT_LOG_DIR / "_error" / "<local time of the first call>.log", fixed once per process.
const std::filesystem::path& DEFAULT_ERROR_LOG_FILE_PATH();

// Whether `level` is one of the five named levels.
bool is_valid_log_level(int level) noexcept;

// Key names of the settings dumps and of the format maps.
struct CommonLogKey {
  static constexpr std::string_view LOGGER_NAME = "logger_name";
  static constexpr std::string_view LOG_FILE_PATH = "log_file_path";
  static constexpr std::string_view LOG_LEVEL = "log_level";
  static constexpr std::string_view LOG_FORMATS = "log_formats";
  static constexpr std::string_view TO_STDOUT = "to_stdout";
  static constexpr std::string_view PROPAGATE = "propagate";
  static constexpr std::string_view DEFAULT = "DEFAULT";
  static constexpr std::string_view FORMAT_STR = "format_str";
  static constexpr std::string_view EXC_INFO = "exc_info";
  static constexpr std::string_view STACK_INFO = "stack_info";
  static constexpr std::string_view STACK_TRACE_FILTER = "stack_trace_filter";
};

// One level's format; read-only after construction.
class LogFormat {
 public:
  // `stack_trace_filter`: left out → DEFAULT_STACK_TRACE_FILTER_PACKAGES;
  // std::nullopt (a JSON null) → an empty list, which keeps no frame; a list →
  // that list.
  explicit LogFormat(std::string format_str = std::string(DEFAULT_LOG_FORMAT_STR),
                     bool exc_info = false, bool stack_info = false,
                     std::optional<std::vector<std::string>> stack_trace_filter =
                         DEFAULT_STACK_TRACE_FILTER_PACKAGES());

  // Builds a format from one entry of a log-format map: an object holding any
  // subset of "format_str", "exc_info", "stack_info" and "stack_trace_filter".
  // Throws TypeError for an entry that is not an object, for any other key and
  // for a filter that is neither null nor a list of texts ("Invalid stack
  // trace filter type: ...").
  static LogFormat from_json(const Json& entry);

  const std::string& format_str() const noexcept { return format_str_; }
  bool exc_info() const noexcept { return exc_info_; }
  bool stack_info() const noexcept { return stack_info_; }
  const std::vector<std::string>& stack_trace_filter() const noexcept {
    return stack_trace_filter_;
  }

  // {"format_str", "exc_info", "stack_info", "stack_trace_filter"}.
  Json to_dict() const;

 private:
  std::string format_str_;
  bool exc_info_;
  bool stack_info_;
  std::vector<std::string> stack_trace_filter_;
};

// Level number → that level's format; always holds all five levels once resolved.
using LevelFormatMap = std::map<int, LogFormat>;

// Resolves a level given as a number or a text: a number stays when it is one
// of the five levels, a text is looked up by its upper-case name; anything else
// of those two kinds gives INFO. Other kinds throw TypeError "Invalid log level
// type: Should be int or str, Got <type>.".
int resolve_log_level(const Json& log_level);

// Resolves a log-format map (keys compared without case, later duplicates win,
// unknown keys ignored, missing levels from the "DEFAULT" entry). An absent map
// gives every level the default LogFormat. Throws TypeError for a map that is
// not an object and for invalid entries.
LevelFormatMap resolve_log_formats(const std::optional<Json>& log_formats);

// One logger's resolved settings; read-only after construction.
class LoggerSetting {
 public:
  // Throws TypeError for an invalid level kind or an invalid format map.
  explicit LoggerSetting(std::string logger_name = "PyTrellon",
                         const Json& log_level = DEFAULT_LOG_LEVEL,
                         std::optional<std::filesystem::path> log_file_path = std::nullopt,
                         const std::optional<Json>& log_formats = std::nullopt,
                         bool to_stdout = false, bool propagate = false);

  const std::string& name() const noexcept { return name_; }
  const std::optional<std::filesystem::path>& file_path() const noexcept { return file_path_; }
  int level() const noexcept { return level_; }
  const LevelFormatMap& formats() const noexcept { return formats_; }
  bool to_stdout() const noexcept { return to_stdout_; }
  bool propagate() const noexcept { return propagate_; }

  // {"logger_name", "log_file_path" (absolute, links resolved, or null),
  //  "log_level", "log_formats" (level number text → LogFormat::to_dict, in
  //  ascending level order), "to_stdout", "propagate"}.
  Json to_dict() const;

 private:
  std::string name_;
  std::optional<std::filesystem::path> file_path_;
  int level_;
  LevelFormatMap formats_;
  bool to_stdout_;
  bool propagate_;
};

// An extra output supplied by the caller. With `use_global_formatter` the
// set-up gives it the logger's level-specific formatter; without, the output
// keeps its own.
struct CustomHandlerInfo {
  std::shared_ptr<Handler> handler;
  bool use_global_formatter = true;
};

}  // namespace zepra::common::log
