#pragma once

#include <any>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/core/abstract_execution_context.hpp"
#include "common/data/zepra_env.hpp"
#include "common/log/log_setting.hpp"
#include "common/log/logger.hpp"
#include "uploader/core/constants.hpp"
#include "uploader/core/uploader_result.hpp"

namespace zepra::uploader {
class UploaderLocalJSONConfig;
}

namespace zepra::uploader::core {

// Lines collected before the uploader log exists: (level, text) in order.
using DeferredLines = std::vector<std::pair<int, std::string>>;

// The console outputs handed to the start-up, added to the uploader logger.
using ConsoleHandlers = std::vector<common::log::CustomHandlerInfo>;

// The process-wide state of an uploader application and its start-up.
//
// Never instantiated: all state is class state. `initialize` runs the start-up
// on a background thread and reports through a shared future; the fields are
// written by that thread and may be read by others once the future is ready.
class UploaderExecutionContext : public common::AbstractExecutionContext {
 public:
  UploaderExecutionContext() = delete;

  // Starts a start-up of type `app_type` with `uploader_args` (an
  // `UploaderCLIArgs` in the command-line modes) and, optionally, the console
  // outputs to add to the uploader logger. While a start-up runs, further calls
  // return its future and their own arguments are ignored; after it has ended,
  // a call resets the context and starts a new one. The start-up thread does
  // not keep the process alive.
  static std::shared_future<UploaderResult> initialize(
      UploaderAppType app_type, std::any uploader_args,
      std::optional<ConsoleHandlers> console_handlers = std::nullopt);

  // The current start-up future, absent before the first start-up.
  static std::optional<std::shared_future<UploaderResult>> initialize_future();

  // The bootstrap command's console output: one output on standard output
  // that renders `CLI_CONSOLE_LOG_FORMAT` itself, in local time and with
  // colour sequences always, and keeps its own formatter.
  static ConsoleHandlers generate_console_log_handlers();

  // Accessors; valid once the start-up future is ready.
  static const std::string& version();
  static const std::string& caller_id();
  static common::ZEPRAEnv env();
  static const std::optional<std::string>& game_id();
  static const std::optional<std::filesystem::path>& root_dir();
  static const std::optional<std::filesystem::path>& source_dir();
  static const std::string& description();
  static int resume_count();
  // The uploader logger once set up by the start-up, else null.
  static common::log::Logger* logger();
  // The application settings registered under "local_config", or null.
  static std::shared_ptr<UploaderLocalJSONConfig> local_config();

  // The per-game log file for `game_id` under `log_dir`. Fails with
  // ValueError when `game_id` is not one plain folder name (empty, ".", "..",
  // a path separator of either kind, a drive or stream ":" part).
  static std::filesystem::path _generate_log_file_path(const std::filesystem::path& log_dir,
                                                       const std::string& game_id);

  // The root directory for `app_type` in `env` by the rules of the start-up
  // (LOCALAPPDATA, else the executable's directory; a development run's own
  // folder), without touching the context.
  static std::filesystem::path compute_root_dir(UploaderAppType app_type, common::ZEPRAEnv env);

  // Test hook: runs at the beginning of every start-up thread, before the
  // reset. Lets a test hold a start-up open to observe concurrent callers.
  static void set_startup_hook_for_testing(std::function<void()> hook);

  // Start-up step: loads the settings for `root_dir` from `path`, else the default path, and
  // registers them under "local_config".
  static UploaderResult _load_local_app_config(const std::filesystem::path& root_dir,
                                               const std::optional<std::filesystem::path>& path,
                                               DeferredLines& deferred);
};

}  // namespace zepra::uploader::core
