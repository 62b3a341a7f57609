/*
 * Starts the process-wide context on a background thread and hands out the values it sets.
 * initialize stores a shared future and launches the thread, which resets the state, reads the
 * version, runs the start-up installed for the mode and fulfils the promise last. Lines produced
 * before the uploader logger exists are collected and flushed to it, or to a start-up error log
 * when it could not be set up. The accessors take no lock, so callers wait for the future before
 * reading. Calling initialize again returns the running start-up, or begins a new one once the
 * last has finished.
 */
#include "uploader/core/uploader_execution_context.hpp"

#include <mutex>
#include <thread>

#include "common/core/constants.hpp"
#include "common/core/library_start.hpp"
#include "common/log/logger_setup.hpp"
#include "common/util/error.hpp"
#include "common/util/json_value.hpp"
#include "common/util/shared_memory_manager.hpp"
#include "common/util/utf8_path.hpp"
#include "common/util/version.hpp"
#include "platform/process_info.hpp"
#include "uploader/cli/console_log.hpp"
#include "uploader/config/uploader_local_json_config.hpp"
#include "uploader/core/execution_context_state.hpp"
#include "uploader/core/log_formats.hpp"
#include "uploader/data/uploader_cli_args.hpp"

namespace zepra::uploader::core {
namespace {

namespace fs = std::filesystem;
using common::ZEPRAEnv;

constexpr std::string_view INITIAL_VERSION = "0.0.0.0";

std::string generate_caller_id(const std::string& version) {
  return std::string(APP_NAME) + "-v" + version;
}

using State = detail::ContextState;

UploaderResult initialize_cli_bootstrapper(const std::any& args, DeferredLines& deferred,
                                           const std::optional<ConsoleHandlers>& console);

State& state() { return detail::context_state(); }

// The enumerator's value is the index and is not checked here, so callers bound it through at() or
// a comparison with the table's size.
std::size_t mode_index(UploaderAppType app_type) { return static_cast<std::size_t>(app_type); }

void reset_all(State& s) {
  s.logger = nullptr;
  s.init_error_logger = nullptr;
  s.game_id.reset();
  s.root_dir.reset();
  {
    // Only this field needs the lock here, because set_source_dir may write it from another
    // thread.
    std::lock_guard guard(s.lock);
    s.source_dir.reset();
  }
  s.version = std::string(INITIAL_VERSION);
  s.caller_id = generate_caller_id(s.version);
  s.env = ZEPRAEnv::LIVE;
  s.language_code = std::string(DEFAULT_LANGUAGE_CODE);
  s.nation_code = std::string(DEFAULT_NATION_CODE);
  s.local_config.reset();
  // The old services go; a refresh thread of the old sign-in must not go on
  // refreshing tokens that nobody reads.
  if (s.services) s.services->shut_down();
  // Dropping this reference frees the services only if nobody else shares them, so shut_down has
  // to come before it.
  s.services.reset();
  if (s.shared_memory_manager) s.shared_memory_manager->release();
  s.shared_memory_manager.reset();
}

void flush_deferred(common::log::Logger& logger, DeferredLines& deferred) {
  for (const auto& [level, text] : deferred) logger.log(level, text);
  deferred.clear();
}

UploaderResult set_version_info(State& s, DeferredLines& deferred) {
  const std::string version = common::get_version();
  if (version.empty()) {
    deferred.emplace_back(common::log::LEVEL_WARNING, "Failed to set version info.");
    return UploaderResult::GET_VERSION_FAILED;
  }
  s.version = version;
  deferred.emplace_back(common::log::LEVEL_INFO, "App version: v" + version);
  return UploaderResult::OK;
}

}  // namespace

detail::ContextState& detail::context_state() {
  // A local static is initialized once even when threads race to it. The initializer works on
  // created and must not call state(), which would enter this initialization again.
  static ContextState* instance = [] {
    auto* created = new ContextState();  // never destroyed
    created->version = std::string(INITIAL_VERSION);
    created->caller_id = generate_caller_id(created->version);
    created->modes[mode_index(UploaderAppType::CLI_BOOTSTRAPPER)] = &initialize_cli_bootstrapper;
    return created;
  }();
  return *instance;
}

void detail::install_mode(UploaderAppType app_type, ModeStartup startup) {
  State& s = state();
  std::lock_guard guard(s.lock);
  // at() throws std::out_of_range for a value beyond the three slots. A start-up that has already
  // fetched its function is not affected.
  s.modes.at(mode_index(app_type)) = startup;
}

// Needs s.local_config, so _load_local_app_config must have returned OK, and a game id, since a
// missing one becomes "" and fails as not plain. The common loggers are set up first; the same
// arguments are then adjusted for the uploader logger.
UploaderResult detail::setup_loggers(DeferredLines& deferred,
                                     const std::optional<ConsoleHandlers>& console) {
  State& s = state();
  const UploaderLocalJSONConfig& config = *s.local_config;
  std::optional<fs::path> file;
  bool plain_game_id = true;
  // Why the set-up failed, behind the failure line: the OS error above all.
  std::string failure;
  try {
    file =
        UploaderExecutionContext::_generate_log_file_path(config.log_dir(), s.game_id.value_or(""));
  } catch (const common::ValueError&) {
    // A game id that is no plain folder name never opens a file anywhere.
    plain_game_id = false;
    failure = common::describe_current_exception();
  }
  common::log::LoggerSetupArgs args;
  args.log_level = config.log_level();
  args.log_file_path = file;
  args.log_formats = config.log_formats();
  args.to_stdout = common::json_truthy(config.log_to_stdout());
  args.propagate = common::json_truthy(config.log_propagate());
  bool common_ok = plain_game_id;
  if (common_ok) {
    for (const auto& [name, logger] : common::log::setup_common_loggers(args)) {
      // Tested before common_ok changes, so the text kept is that of the first logger that failed,
      // although the loop goes on.
      if (!logger && common_ok) failure = common::log::last_setup_failure();
      common_ok = common_ok && logger != nullptr;
    }
  }
  if (!common_ok) {
    deferred.emplace_back(common::log::LEVEL_WARNING, "Failed to setup common loggers. " + failure);
    return UploaderResult::SETUP_COMMON_LOGGER_FAILED;
  }

  // The uploader logger always logs from INFO up; with console outputs it does
  // not also write to plain standard output.
  args.log_level = common::log::LEVEL_INFO;
  args.to_stdout = !console && args.to_stdout;
  if (console) args.custom_handlers = *console;
  common::log::Logger* logger = common::log::setup_logger(UPLOADER_LOGGER_NAME, args);
  if (!logger) {
    deferred.emplace_back(common::log::LEVEL_WARNING,
                          "Failed to setup " + std::string(UPLOADER_LOGGER_NAME) + " logger. " +
                              common::log::last_setup_failure());
    return UploaderResult::SETUP_UPLOADER_LOGGER_FAILED;
  }
  // From here run_startup writes to this logger directly; on the failure paths above it stays null
  // and the collected lines go to the start-up error log.
  s.logger = logger;
  flush_deferred(*logger, deferred);
  return UploaderResult::OK;
}

// The order carries the data: the environment picks the root, the root locates the settings, and
// the settings with the game id give the log files. A failing step ends the start-up with its own
// result.
UploaderResult detail::initialize_cli_common(UploaderAppType app_type, const std::any& args,
                                             DeferredLines& deferred,
                                             const std::optional<ConsoleHandlers>& console) {
  State& s = state();
  // The pointer form of any_cast gives null instead of throwing when args is empty or holds
  // another type; the stored type has to match exactly.
  const auto* record = std::any_cast<UploaderCLIArgs>(&args);
  if (!record) return UploaderResult::INVALID_ARGS_TYPE;
  deferred.emplace_back(common::log::LEVEL_INFO, "Arguments: " + record->to_string());
  s.env = record->env();
  s.game_id = record->game_id();
  {
    std::lock_guard guard(s.lock);
    s.source_dir = record->source();
  }
  s.description = record->description();
  s.resume_count = record->resume_count();
  s.root_dir = UploaderExecutionContext::compute_root_dir(app_type, s.env);
  deferred.emplace_back(common::log::LEVEL_INFO,
                        "Using root directory: " + common::path_to_utf8(*s.root_dir));
  if (const auto result = UploaderExecutionContext::_load_local_app_config(
          *s.root_dir, record->app_config(), deferred);
      result != UploaderResult::OK) {
    return result;
  }
  return setup_loggers(deferred, console);
}

namespace {

// Supplies the app type, which the ModeStartup signature does not carry.
UploaderResult initialize_cli_bootstrapper(const std::any& args, DeferredLines& deferred,
                                           const std::optional<ConsoleHandlers>& console) {
  return detail::initialize_cli_common(UploaderAppType::CLI_BOOTSTRAPPER, args, deferred, console);
}

// The failure path before the uploader logger exists: the collected lines go
// to the start-up error log under the root and to standard output.
void write_startup_error_log(State& s, UploaderAppType app_type, DeferredLines& deferred) {
  try {
    // Still empty when start-up failed before choosing a root, for instance on an empty version;
    // env is then LIVE from the reset.
    if (!s.root_dir) s.root_dir = UploaderExecutionContext::compute_root_dir(app_type, s.env);
    const fs::path file = *s.root_dir / "log" / "_error" / LOG_FILE_NAME_FORMAT();
    common::log::LoggerSetupArgs args;
    args.log_level = common::log::LEVEL_INFO;
    args.log_file_path = file;
    args.log_formats = DEFAULT_LOG_FORMATS();
    args.to_stdout = true;
    common::log::Logger* logger = common::log::setup_logger(UPLOADER_INIT_ERROR_LOGGER_NAME, args);
    if (!logger) {
      // No log folder at all: the lines still reach standard output.
      deferred.emplace_back(common::log::LEVEL_WARNING, "Failed to write the start-up error log. " +
                                                            common::log::last_setup_failure());
      args.log_file_path.reset();
      logger = common::log::setup_logger(UPLOADER_INIT_ERROR_LOGGER_NAME, args);
    }
    if (!logger) return;  // the result is still stored; the lines are dropped
    s.init_error_logger = logger;
    deferred.emplace_back(common::log::LEVEL_WARNING, "Failed to initialize ZEPRAUploader.");
    deferred.emplace_back(common::log::LEVEL_INFO, std::string(SPLITTER_LINE));
    flush_deferred(*logger, deferred);
  } catch (...) {
    // Nothing else can report this; the start-up result still arrives.
  }
}

void run_startup(UploaderAppType app_type, const std::any& args,
                 const std::optional<ConsoleHandlers>& console,
                 std::promise<UploaderResult>& promise) {
  State& s = state();
  UploaderResult result = UploaderResult::CONTEXT_UNINITIALIZED;
  DeferredLines deferred;
  std::string program = common::CURRENT_PROCESS_EXECUTE_COMMANDS().front();
  deferred.emplace_back(common::log::LEVEL_INFO,
                        "Running " + std::string(to_string(app_type)) + " at " + program);
  try {
    reset_all(s);
    result = set_version_info(s, deferred);
    if (result == UploaderResult::OK) {
      s.caller_id = generate_caller_id(s.version);
      const bool known = mode_index(app_type) < s.modes.size();
      detail::ModeStartup startup = nullptr;
      if (known) {
        // Only the pointer is copied under the lock. The start-up runs outside it because
        // initialize_cli_common locks the same non-recursive mutex and would deadlock.
        std::lock_guard guard(s.lock);
        startup = s.modes[mode_index(app_type)];
      }
      if (startup) {
        result = startup(args, deferred, console);
      } else {
        deferred.emplace_back(common::log::LEVEL_ERROR,
                              "Invalid app type: " + std::string(to_string(app_type)) +
                                  (known ? " is not built into this program" : ""));
        result = UploaderResult::INVALID_APP_TYPE;
      }
    }
    if (result == UploaderResult::OK && s.logger) {
      s.logger->info("ZEPRAUploader is successfully initialized.");
    }
  } catch (...) {
    // Described inside the handler, where the exception is still current. The result is replaced
    // whatever step had succeeded before.
    const std::string line = "Unexpected error occurred: " + common::describe_current_exception();
    if (s.logger) {
      s.logger->error(line);
    } else {
      deferred.emplace_back(common::log::LEVEL_ERROR, line);
    }
    result = UploaderResult::CONTEXT_INIT_FAILED;
  }

  try {
    if (result == UploaderResult::OK && s.logger) {
      s.logger->info(SPLITTER_LINE);
    } else if (s.logger) {
      s.logger->warning("Failed to initialize ZEPRAUploader.");
      s.logger->info(SPLITTER_LINE);
    } else {
      write_startup_error_log(s, app_type, deferred);
    }
  } catch (...) {
    // The result is delivered whatever happens to the closing lines.
  }
  // Must stay after the writes to the state: making the future ready is what lets other threads
  // read those fields without the lock.
  promise.set_value(result);
}

}  // namespace

std::shared_future<UploaderResult> UploaderExecutionContext::initialize(
    UploaderAppType app_type, std::any uploader_args,
    std::optional<ConsoleHandlers> console_handlers) {
  State& s = state();
  // Held across the check, the new future and the thread's creation, so two callers at once share
  // one start-up. The new thread waits for this lock where it needs it.
  std::lock_guard guard(s.lock);
  // A zero wait only polls. While a start-up is pending, the arguments of this call are ignored
  // and the running future is returned; a finished one, good or failed, allows a fresh start.
  const bool running =
      s.future && s.future->wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  if (running) return *s.future;
  auto promise = std::make_shared<std::promise<UploaderResult>>();
  s.future = promise->get_future().share();
  std::function<void()> hook = s.startup_hook;
  // Detached: the start-up must not keep the process alive. Everything it
  // touches is either owned by the thread or never destroyed (State).
  std::thread([app_type, args = std::move(uploader_args), console = std::move(console_handlers),
               promise, hook = std::move(hook)]() mutable {
    // Runs before the reset, so a test can hold the start-up here while the future is still
    // pending.
    if (hook) hook();
    run_startup(app_type, args, console, *promise);
  }).detach();
  return *s.future;
}

std::optional<std::shared_future<UploaderResult>> UploaderExecutionContext::initialize_future() {
  State& s = state();
  std::lock_guard guard(s.lock);
  return s.future;
}

// The accessors that return references point into the live state. A new start-up rewrites the
// values behind them, so a caller that needs one to last should copy it.
const std::string& UploaderExecutionContext::version() { return state().version; }
const std::string& UploaderExecutionContext::caller_id() { return state().caller_id; }
common::ZEPRAEnv UploaderExecutionContext::env() { return state().env; }
const std::optional<std::string>& UploaderExecutionContext::game_id() { return state().game_id; }
const std::optional<fs::path>& UploaderExecutionContext::root_dir() { return state().root_dir; }
const std::optional<fs::path>& UploaderExecutionContext::source_dir() { return state().source_dir; }
const std::string& UploaderExecutionContext::description() { return state().description; }
int UploaderExecutionContext::resume_count() { return state().resume_count; }
common::log::Logger* UploaderExecutionContext::logger() { return state().logger; }
const std::string& UploaderExecutionContext::language_code() { return state().language_code; }
const std::string& UploaderExecutionContext::nation_code() { return state().nation_code; }
std::shared_ptr<common::SharedMemoryManager> UploaderExecutionContext::shared_memory_manager() {
  return state().shared_memory_manager;
}

void UploaderExecutionContext::set_source_dir(std::optional<fs::path> path) {
  State& s = state();
  std::lock_guard guard(s.lock);
  s.source_dir = std::move(path);
}

UploaderResult UploaderExecutionContext::_check_if_program_already_running(
    const std::string& app_name, DeferredLines& deferred) {
  State& s = state();
  // An existing manager is reused, whatever name this call brings; reset_all drops it between
  // start-ups.
  if (!s.shared_memory_manager) {
    s.shared_memory_manager = std::make_shared<common::SharedMemoryManager>(app_name);
  }
  const std::string variable(ENV_VAR_RESTART_DUE_TO_UPDATE);
  if (platform::get_env(variable)) {
    // Restarted by an update: the instance it replaces may still hold the
    // marker. Children started from now on do not inherit the variable.
    platform::unset_env(variable);
  } else if (s.shared_memory_manager->read()) {
    deferred.emplace_back(common::log::LEVEL_WARNING, app_name + " is already running.");
    return UploaderResult::UPLOADER_ALREADY_RUNNING;
  }
  // Written only after the check, or read would find this process's own marker.
  s.shared_memory_manager->write(app_name);
  return UploaderResult::OK;
}

void UploaderExecutionContext::set_single_instance_name_for_testing(
    std::optional<std::string> name) {
  state().single_instance_name_for_testing = std::move(name);
}

std::shared_ptr<UploaderLocalJSONConfig> UploaderExecutionContext::local_config() {
  return get_config_as<UploaderLocalJSONConfig>("local_config");
}

UploaderResult UploaderExecutionContext::_load_local_app_config(const fs::path& root_dir,
                                                                const std::optional<fs::path>& path,
                                                                DeferredLines& deferred) {
  auto config = std::make_shared<UploaderLocalJSONConfig>(root_dir);
  // An explicit path wins; otherwise an executable reads config.json in its root, and a
  // development run a template beside its root. With root /a/.script_run_test/X the template is
  // /a/.script_run_test/config/config_template.json.
  const fs::path chosen = path ? *path
                          : common::IS_CURRENT_PROCESS_EXECUTABLE()
                              ? root_dir / "config.json"
                              : root_dir.parent_path() / "config" / "config_template.json";
  std::error_code ec;
  // A missing path, or one naming a folder, is not loaded: every setting keeps
  // its default.
  if (fs::is_regular_file(chosen, ec) && !config->load_data(chosen)) {
    deferred.emplace_back(common::log::LEVEL_WARNING,
                          "Failed to load config from " + common::path_to_utf8(chosen));
    return UploaderResult::LOAD_CONFIG_FAILED;
  }
  // Published in both places only after the load step has passed, so a failed load leaves the
  // earlier references alone.
  _set_config("local_config", config);
  state().local_config = config;
  const common::Json loaded = config->get_whats_loaded_json();
  if (!loaded.empty()) {
    deferred.emplace_back(common::log::LEVEL_INFO,
                          "Local app configuration loaded:\n" + loaded.dump(4, ' ', false));
  }
  return UploaderResult::OK;
}

fs::path UploaderExecutionContext::_generate_log_file_path(const fs::path& log_dir,
                                                           const std::string& game_id) {
  const bool plain = !game_id.empty() && game_id != "." && game_id != ".." &&
                     game_id.find_first_of("/\\:") == std::string::npos &&
                     game_id.find('\0') == std::string::npos;
  if (!plain) throw common::ValueError("game id is not a plain folder name: " + game_id);
  // Going through u8string makes the bytes count as UTF-8; a plain string would be read in the
  // platform's narrow encoding.
  return log_dir / fs::path(std::u8string(game_id.begin(), game_id.end())) / LOG_FILE_NAME_FORMAT();
}

// A run that is no executable gets a folder per app type, the same for each environment; the
// executable's folder under LOCALAPPDATA also carries the environment's postfix. With /a/src as
// script directory the first gives /a/.script_run_test/<type>.
fs::path UploaderExecutionContext::compute_root_dir(UploaderAppType app_type, ZEPRAEnv env) {
  const std::string type_text(to_string(app_type));
  if (!common::IS_CURRENT_PROCESS_EXECUTABLE()) {
    return common::SCRIPT_DIRECTORY().parent_path() / ".script_run_test" / type_text;
  }
  const auto local_app_data = platform::get_env("LOCALAPPDATA");
  // An empty variable counts as missing, as it would give a path relative to the working
  // directory.
  if (local_app_data && !local_app_data->empty()) {
    return fs::path(std::u8string(local_app_data->begin(), local_app_data->end())) /
           (type_text + std::string(ENV_POSTFIX_MAP(env)));
  }
  return common::SCRIPT_DIRECTORY();
}

ConsoleHandlers UploaderExecutionContext::generate_console_log_handlers() {
  return {common::log::CustomHandlerInfo{cli::make_console_log_handler(), false}};
}

void UploaderExecutionContext::set_startup_hook_for_testing(std::function<void()> hook) {
  State& s = state();
  std::lock_guard guard(s.lock);
  // Takes effect at the next start-up; a running thread has its own copy.
  s.startup_hook = std::move(hook);
}

}  // namespace zepra::uploader::core
