#pragma once

// What the execution context's start-up needs from the settings, logging,
// version and argument parts, in one place.

#include <any>
#include <filesystem>
#include <optional>
#include <string>

#include "uploader/core/uploader_execution_context.hpp"

namespace zepra::uploader::core::deps {
std::string get_version();
UploaderResult load_settings(const std::filesystem::path& root,
                             const std::optional<std::filesystem::path>& path,
                             DeferredLines& deferred);
struct LogSettings {
  std::optional<std::filesystem::path> log_dir;
};
LogSettings log_settings();
bool setup_common_loggers(const std::optional<std::filesystem::path>& file);
common::log::Logger* setup_uploader_logger(const std::optional<std::filesystem::path>& file,
                                           const std::optional<ConsoleHandlers>& console);
common::log::Logger* setup_init_error_logger(const std::filesystem::path& file);
struct CliArgsView {
  common::ZEPRAEnv env;
  std::string game_id;
  std::filesystem::path source;
  std::string description;
  int resume_count;
  std::optional<std::filesystem::path> app_config;
  std::string text;  // the record's textual form, password masked
};
std::optional<CliArgsView> view_cli_args(const std::any& args);
}  // namespace zepra::uploader::core::deps
