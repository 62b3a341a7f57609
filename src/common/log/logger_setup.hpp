#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log/log_setting.hpp"
#include "common/log/logger.hpp"

namespace zepra::common::log {

// The settings of one `setup_logger` call besides the logger's name.
struct LoggerSetupArgs {
  // A level number or name (see `resolve_log_level`).
  Json log_level = DEFAULT_LOG_LEVEL;
  std::optional<std::filesystem::path> log_file_path;
  // A log-format map (see `resolve_log_formats`); absent: the default formats.
  std::optional<Json> log_formats;
  bool to_stdout = false;
  bool propagate = false;
  std::vector<CustomHandlerInfo> custom_handlers;
};

// Configures the logger `logger_name`: removes its outputs, closing those that
// a set-up made itself (custom outputs belong to their caller and may be
// handed to several set-ups, so they stay open), sets its
// level and propagation, then adds, in this order, a file output (its directory
// created), a standard-output output and the custom outputs, installs the
// per-level exception and stack defaults and the stack filter (replacing those
// of an earlier set-up), and writes "Successfully setup logger:" with the
// settings dump at DEBUG to "PyTrellon.Common.Log". Returns the logger, or
// null after any failure, which is logged as "Failed to setup logger: <error>"
// at ERROR; the steps done before the failure stay done. Starts the library
// first (`start_library`) if nothing did yet.
Logger* setup_logger(std::string_view logger_name, const LoggerSetupArgs& args = {});

// The reason ("<kind>: <text>") of the calling thread's last failed
// `setup_logger`, for callers that report the failure themselves; empty when
// none failed yet.
std::string last_setup_failure();

// `setup_logger` for each name of ALL_COMMON_LOGGER_NAMES, in that order, with
// the same arguments; each gets an output of its own. Never fails as a whole:
// a null value reports that logger's failure.
std::vector<std::pair<std::string, Logger*>> setup_common_loggers(const LoggerSetupArgs& args = {});

namespace detail {
// The same without starting the library; for `start_library` itself.
Logger* setup_logger_unstarted(std::string_view logger_name, const LoggerSetupArgs& args);
std::vector<std::pair<std::string, Logger*>> setup_common_loggers_unstarted(
    const LoggerSetupArgs& args);
}  // namespace detail

}  // namespace zepra::common::log
