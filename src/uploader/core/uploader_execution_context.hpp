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
#include "common/data/masked_str.hpp"
#include "common/data/zepra_env.hpp"
#include "common/log/log_setting.hpp"
#include "common/log/logger.hpp"
#include "common/util/json_value.hpp"
#include "uploader/core/constants.hpp"
#include "uploader/core/uploader_result.hpp"

namespace zepra::common {
class SQLiteConnectionPool;
class SharedMemoryManager;
class ZEPRAAuthManager;
class ZEPRAUserAccessToken;
}  // namespace zepra::common

namespace zepra::uploader {
class UploaderLocalJSONConfig;
class UploadDataManager;
}  // namespace zepra::uploader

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
//
// Each mode lives in the library target that holds what it needs: the
// bootstrapper mode in zepra_uploader (uploader_execution_context.cpp); the
// engine and graphical modes, with the SQLite pool, the sign-in and the upload
// calls, in zepra_uploader_engine (uploader_execution_context_modes.cpp), whose
// programs call `install_service_modes` once before their start-up. A mode
// that a program has not installed answers INVALID_APP_TYPE.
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

  // Accessors; valid once the start-up future is ready. None takes the lock.
  static const std::string& version();
  static const std::string& version_info() { return version(); }
  static const std::string& caller_id();
  static common::ZEPRAEnv env();
  static const std::optional<std::string>& game_id();
  static const std::optional<std::filesystem::path>& root_dir();
  static const std::optional<std::filesystem::path>& source_dir();
  static const std::string& description();
  static int resume_count();
  static const std::string& language_code();
  static const std::string& nation_code();
  // Installs the engine (CLI_CORE) and graphical (GUI) modes; defined in
  // zepra_uploader_engine. Idempotent.
  static void install_service_modes();

  // The engine and graphical modes' database and managers (defined in
  // zepra_uploader_engine) and, in the graphical mode, the single-instance
  // marker; null before those modes' start-up.
  static std::shared_ptr<common::SQLiteConnectionPool> sqlite_pool();
  static std::shared_ptr<common::ZEPRAAuthManager> auth_manager();
  static std::shared_ptr<UploadDataManager> upload_data_manager();
  static std::shared_ptr<common::SharedMemoryManager> shared_memory_manager();
  // The authentication manager's current access token; null without a manager
  // or before a sign-in.
  static std::shared_ptr<const common::ZEPRAUserAccessToken> access_token();
  // The upload data manager's build id and access key; absent without one.
  static std::optional<std::string> build_id();
  static std::optional<common::MaskedStr> access_key();

  // Replaces the source directory, under the context lock.
  static void set_source_dir(std::optional<std::filesystem::path> path);

  // The facade over the upload data manager (zepra_uploader_engine): each passes the context's
  // game, locale and the current access token (read at each call, so a refreshed one is used) and
  // returns the manager's result, or CONTEXT_UNINITIALIZED when there is no upload data manager.
  static UploaderResult get_product_meta();
  static UploaderResult launch_upload();
  static UploaderResult check_if_continuable_upload_exists();
  static UploaderResult abort_previous_upload();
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

  // Graphical start-up step: creates the marker `app_name` when the context
  // has none yet, then refuses with UPLOADER_ALREADY_RUNNING when it holds a
  // value, unless the restart variable is set (it is then removed from the
  // process environment); finally marks the instance as running.
  static UploaderResult _check_if_program_already_running(const std::string& app_name,
                                                          DeferredLines& deferred);

  // Engine and graphical start-up step (zepra_uploader_engine): opens the SQLite pool of `db_path`
  // with `pool_size` reading connections and `timeout` seconds of busy timeout (settings values,
  // converted here), or gives SETUP_SQLITE_CONNECTION_POOL_FAILED after logging why.
  static UploaderResult _setup_sqlite_pool(const std::filesystem::path& db_path,
                                           const common::Json& pool_size,
                                           const common::Json& timeout);

  // Test hook: the name of the single-instance marker in place of `APP_NAME`,
  // so that tests in parallel processes do not see each other; absent: the
  // real name.
  static void set_single_instance_name_for_testing(std::optional<std::string> name);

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
