// The engine (CLI_CORE) and graphical (GUI) modes of the execution context,
// with the services they start: the SQLite pool, the authentication manager
// and the upload data manager. Part of zepra_uploader_engine, so that the
// bootstrap command, which has only the bootstrapper mode, links none of them.
#include "common/core/manager/zepra_auth_manager.hpp"
#include "common/util/error.hpp"
#include "common/util/json_value.hpp"
#include "common/util/sqlite_connection_pool.hpp"
#include "common/util/utf8_path.hpp"
#include "uploader/config/uploader_local_json_config.hpp"
#include "uploader/core/execution_context_state.hpp"
#include "uploader/core/upload_data_manager.hpp"
#include "uploader/core/uploader_execution_context.hpp"
#include "uploader/data/uploader_cli_args.hpp"
#include "uploader/data/uploader_gui_args.hpp"

namespace zepra::uploader::core {
namespace {

namespace fs = std::filesystem;

// Services the engine and graphical modes share, kept in the context state through the
// `detail::ModeServices` base. The start-up fills the fields one after another, the pool before
// the two managers, so a start-up that stops halfway leaves the later ones null and every user has
// to test them.
struct Services : detail::ModeServices {
  std::shared_ptr<common::SQLiteConnectionPool> sqlite_pool;
  std::shared_ptr<common::ZEPRAAuthManager> auth_manager;
  std::shared_ptr<UploadDataManager> upload_data_manager;

  // Stops the token refresh thread before closing the pool. Each step has its own try block, so a
  // failure in the first still lets the second run, and nothing escapes the noexcept function,
  // which would end the process. Null fields are skipped, as after a start-up that failed early.
  void shut_down() noexcept override {
    try {
      if (auth_manager) auth_manager->stop_refresh_token_thread();
    } catch (...) {
    }
    try {
      if (sqlite_pool) sqlite_pool->close();
    } catch (...) {
    }
  }
};

// The running mode's services; null before these modes' start-up.
std::shared_ptr<Services> services() {
  // The cast gives null both when no services are stored and when the stored object is of another
  // type. The returned pointer shares ownership, so a caller's copy keeps the object alive even if
  // the context drops its own.
  return std::dynamic_pointer_cast<Services>(detail::context_state().services);
}

// The running mode's services, created when the start-up has none yet.
Services& started_services() {
  // The pool step and the manager step both come through here: the first call creates the object
  // and the later one gets the same object back, so the pool and the managers end up side by side.
  // The returned reference is valid only while the context state keeps owning the object.
  detail::ContextState& s = detail::context_state();
  auto current = std::dynamic_pointer_cast<Services>(s.services);
  if (!current) {
    current = std::make_shared<Services>();
    s.services = current;
  }
  return *current;
}

// Refuses a setting of the wrong kind instead of converting it: the text "3" throws a TypeError
// that names the key and shows the value. Unlike the checks in `_setup_sqlite_pool`, this
// exception leaves the mode's start-up function rather than becoming a result.
int settings_int(const common::Json& value, std::string_view key) {
  if (!value.is_number_integer()) {
    throw common::TypeError(std::string(key) + " is not a whole number: " + value.dump());
  }
  return value.get<int>();
}

// Passes the raw JSON values on, so that wrong kinds are detected and logged in
// `_setup_sqlite_pool`.
UploaderResult setup_sqlite_pool_from_settings(const UploaderLocalJSONConfig& config) {
  return UploaderExecutionContext::_setup_sqlite_pool(config.db_path(), config.db_pool_size(),
                                                      config.db_timeout());
}

// Engine start-up: the common command-line step comes first because the pool step reads
// `local_config` from the state and reports through the uploader logger. The first result other
// than OK ends the start-up and is returned unchanged.
UploaderResult initialize_cli_core(const std::any& args, DeferredLines& deferred,
                                   const std::optional<ConsoleHandlers>& console) {
  detail::ContextState& s = detail::context_state();
  if (const auto result =
          detail::initialize_cli_common(UploaderAppType::CLI_CORE, args, deferred, console);
      result != UploaderResult::OK) {
    return result;
  }
  if (const auto result = setup_sqlite_pool_from_settings(*s.local_config);
      result != UploaderResult::OK) {
    return result;
  }
  // No sign-in here: the engine signs in through the manager afterwards.
  const auto& record = std::any_cast<const UploaderCLIArgs&>(args);
  // Converted before either manager is built, so a bad value throws while both are still unset.
  const int retries = settings_int(s.local_config->api_max_retry_count(), "api.max_retry_count");
  common::AuthManagerOptions options;
  options.user_id = record.user_id();
  options.user_pw = record.password();
  options.api_max_retry_count = retries;
  Services& services = started_services();
  services.auth_manager = std::make_shared<common::ZEPRAAuthManager>(
      common::AuthClientType::LAUNCHER, s.env, s.caller_id, std::move(options));
  services.upload_data_manager = std::make_shared<UploadDataManager>(s.env, s.caller_id, retries);
  return UploaderResult::OK;
}

// Graphical start-up. The order matters: the environment from the protocol data decides the root
// directory, the root directory is needed to load the settings, and the settings supply the
// database and retry values. Until the loggers are set up, messages go to `deferred`. The console
// outputs are ignored in this mode.
UploaderResult initialize_gui(const std::any& args, DeferredLines& deferred,
                              const std::optional<ConsoleHandlers>&) {
  detail::ContextState& s = detail::context_state();
  // The pointer form of `any_cast` yields null for another type instead of throwing, so wrong
  // arguments become a result.
  const auto* gui_args = std::any_cast<UploaderGUIArgs>(&args);
  if (!gui_args) {
    deferred.emplace_back(common::log::LEVEL_WARNING, "Invalid arguments: ");
    return UploaderResult::INVALID_ARGS_TYPE;
  }
  if (!gui_args->protocol_data()) {
    deferred.emplace_back(common::log::LEVEL_WARNING,
                          gui_args->parse_fail_reason().value_or("None"));
    return UploaderResult::PARSE_PROTOCOL_URL_FAILED;
  }
  const UploaderProtocolData& data = *gui_args->protocol_data();
  deferred.emplace_back(common::log::LEVEL_INFO,
                        "Protocol Data: " + data.to_json(true).dump(4, ' ', false));
  s.env = data.env();
  s.game_id = data.game_id();
  s.language_code = data.language_code();
  s.nation_code = data.nation_code();
  // The check runs before the root directory, settings, log and database are touched, so a second
  // instance is turned away without opening any of them.
  const std::string marker_name =
      s.single_instance_name_for_testing.value_or(std::string(APP_NAME));
  if (const auto result =
          UploaderExecutionContext::_check_if_program_already_running(marker_name, deferred);
      result != UploaderResult::OK) {
    return result;
  }
  s.root_dir = UploaderExecutionContext::compute_root_dir(UploaderAppType::GUI, s.env);
  deferred.emplace_back(common::log::LEVEL_INFO,
                        "Using root directory: " + common::path_to_utf8(*s.root_dir));
  if (const auto result = UploaderExecutionContext::_load_local_app_config(
          *s.root_dir, gui_args->app_config(), deferred);
      result != UploaderResult::OK) {
    return result;
  }
  // From here on messages can go straight to the logger, which the pool step below relies on.
  if (const auto result = detail::setup_loggers(deferred, std::nullopt);
      result != UploaderResult::OK) {
    return result;
  }
  if (const auto result = setup_sqlite_pool_from_settings(*s.local_config);
      result != UploaderResult::OK) {
    return result;
  }
  const int retries = settings_int(s.local_config->api_max_retry_count(), "api.max_retry_count");
  common::AuthManagerOptions options;
  options.access_token.emplace(data.access_token());
  // The refresh token is optional in the protocol data; without it the option stays unset.
  if (data.refresh_token()) options.refresh_token.emplace(*data.refresh_token());
  options.api_max_retry_count = retries;
  options.language_code = data.language_code();
  options.nation_code = data.nation_code();
  Services& services = started_services();
  services.auth_manager = std::make_shared<common::ZEPRAAuthManager>(
      common::AuthClientType::WEB, s.env, s.caller_id, std::move(options));
  // Unlike the engine mode, the build id and access key are already known from the protocol data
  // and are handed over at construction.
  services.upload_data_manager = std::make_shared<UploadDataManager>(
      s.env, s.caller_id, retries, data.build_id(), data.access_key());
  return UploaderResult::OK;
}

// The current access token for a facade call; before any sign-in an empty one,
// which the platform refuses like an expired one.
common::ZEPRAUserAccessToken current_access_token() {
  // Returns a copy, so the token passed to a running call doesn't change when the manager gets a
  // new one.
  const auto token = UploaderExecutionContext::access_token();
  return token ? *token : common::ZEPRAUserAccessToken(std::string());
}

}  // namespace

// Registers the start-up functions by pointer, which lets them stay private to this source file.
void UploaderExecutionContext::install_service_modes() {
  detail::install_mode(UploaderAppType::CLI_CORE, &initialize_cli_core);
  detail::install_mode(UploaderAppType::GUI, &initialize_gui);
}

std::shared_ptr<common::SQLiteConnectionPool> UploaderExecutionContext::sqlite_pool() {
  const auto current = services();
  return current ? current->sqlite_pool : nullptr;
}

std::shared_ptr<common::ZEPRAAuthManager> UploaderExecutionContext::auth_manager() {
  const auto current = services();
  return current ? current->auth_manager : nullptr;
}

std::shared_ptr<UploadDataManager> UploaderExecutionContext::upload_data_manager() {
  const auto current = services();
  return current ? current->upload_data_manager : nullptr;
}

// Asks the manager on each call and keeps nothing here, so callers see the token the manager holds
// at that moment.
std::shared_ptr<const common::ZEPRAUserAccessToken> UploaderExecutionContext::access_token() {
  const auto manager = auth_manager();
  return manager ? manager->access_token() : nullptr;
}

std::optional<std::string> UploaderExecutionContext::build_id() {
  const auto manager = upload_data_manager();
  return manager ? manager->build_id() : std::nullopt;
}

std::optional<common::MaskedStr> UploaderExecutionContext::access_key() {
  const auto manager = upload_data_manager();
  return manager ? manager->access_key() : std::nullopt;
}

// The local `manager` pointer keeps the object alive for the whole call. An absent game id is
// passed as empty text.
UploaderResult UploaderExecutionContext::get_product_meta() {
  const detail::ContextState& s = detail::context_state();
  const auto manager = upload_data_manager();
  if (!manager) return UploaderResult::CONTEXT_UNINITIALIZED;
  return manager->get_product_meta(s.game_id.value_or(""), current_access_token(), s.language_code,
                                   s.nation_code);
}

UploaderResult UploaderExecutionContext::launch_upload() {
  const auto manager = upload_data_manager();
  if (!manager) return UploaderResult::CONTEXT_UNINITIALIZED;
  return manager->launch_upload(current_access_token());
}

UploaderResult UploaderExecutionContext::check_if_continuable_upload_exists() {
  const detail::ContextState& s = detail::context_state();
  const auto manager = upload_data_manager();
  if (!manager) return UploaderResult::CONTEXT_UNINITIALIZED;
  return manager->check_if_continuable_upload_exists(current_access_token(),
                                                     s.game_id.value_or(""));
}

UploaderResult UploaderExecutionContext::abort_previous_upload() {
  const detail::ContextState& s = detail::context_state();
  const auto manager = upload_data_manager();
  if (!manager) return UploaderResult::CONTEXT_UNINITIALIZED;
  return manager->abort_previous_upload(current_access_token(), s.game_id.value_or(""));
}

// Both failure paths log the reason and return the same result, so callers learn the cause only
// from the log.
UploaderResult UploaderExecutionContext::_setup_sqlite_pool(const fs::path& db_path,
                                                            const common::Json& pool_size,
                                                            const common::Json& timeout) {
  common::log::Logger& logger = common::log::get_logger(UPLOADER_LOGGER_NAME);
  if (db_path.empty()) {
    logger.warning("Invalid local DB path.");
    return UploaderResult::SETUP_SQLITE_CONNECTION_POOL_FAILED;
  }
  try {
    // Thrown inside the try block on purpose: the handler below turns it into a log line and a
    // result. A pool size of 2.5 is refused, while a timeout may be 5 or 2.5.
    if (!pool_size.is_number_integer()) {
      throw common::TypeError("db.pool_size is not a whole number: " + pool_size.dump());
    }
    if (!timeout.is_number()) {
      throw common::TypeError("db.timeout is not a number: " + timeout.dump());
    }
    // The field is assigned only after the pool has been constructed, so a throwing constructor
    // leaves it as it was.
    started_services().sqlite_pool = std::make_shared<common::SQLiteConnectionPool>(
        db_path, pool_size.get<long long>(), timeout.get<double>());
  } catch (...) {
    logger.error("Failed to setup SQLite connection pool: " + common::describe_current_exception());
    return UploaderResult::SETUP_SQLITE_CONNECTION_POOL_FAILED;
  }
  return UploaderResult::OK;
}

}  // namespace zepra::uploader::core
