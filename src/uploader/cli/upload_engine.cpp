#include "uploader/cli/upload_engine.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/config/deployment_settings.hpp"
#include "common/core/constants.hpp"
#include "common/core/library_start.hpp"
#include "common/core/manager/zepra_auth_manager.hpp"
#include "common/log/logger.hpp"
#include "common/util/error.hpp"
#include "common/util/execution/retry.hpp"
#include "common/util/utc_clock.hpp"
#include "common/util/utf8_path.hpp"
#include "platform/console.hpp"
#include "platform/interrupt.hpp"
#include "uploader/cli/upload_progress.hpp"
#include "uploader/config/uploader_local_json_config.hpp"
#include "uploader/core/constants.hpp"
#include "uploader/core/upload_data_manager.hpp"
#include "uploader/core/uploader_execution_context.hpp"
#include "uploader/util/parse/uploader_cli_args_parser.hpp"
#include "uploader/util/request/build_upload_calls.hpp"
#include "uploader/util/request/product_calls.hpp"
#include "uploader/util/storage/build_transfer.hpp"
#include "uploader/util/storage/exception_filelist.hpp"

namespace fs = std::filesystem;

namespace zepra::uploader::cli {

namespace {

using R = UploaderResult;
using core::UploaderExecutionContext;

common::log::Logger& logger() { return common::log::get_logger(UPLOADER_LOGGER_NAME); }

// The "upload" section of the application settings file (docs/upload-engine.md):
// sizes in bytes, bounded so that a wrong value cannot exhaust memory.
storage::TransferSettings read_transfer_settings(const fs::path& config_file) {
  storage::TransferSettings settings;
  std::ifstream in(config_file, std::ios::binary);
  if (!in) return settings;
  const auto document = nlohmann::json::parse(in, nullptr, false);
  if (!document.is_object() || !document.contains("upload") || !document["upload"].is_object()) {
    return settings;
  }
  const auto& upload = document["upload"];
  auto number = [&](const char* key, std::uint64_t low, std::uint64_t high,
                    std::uint64_t fallback) {
    if (!upload.contains(key) || !upload[key].is_number_unsigned()) return fallback;
    return std::clamp<std::uint64_t>(upload[key].get<std::uint64_t>(), low, high);
  };
  constexpr std::uint64_t MiB = 1024 * 1024;
  settings.part_size = number("part_size", 64 * 1024, 512 * MiB, settings.part_size);
  settings.multipart_threshold = number("multipart_threshold", settings.part_size,
                                        5ull * 1024 * MiB, settings.multipart_threshold);
  settings.concurrency = static_cast<int>(number("concurrency", 1, 64, 8));
  return settings;
}

// Turns Ctrl+C into a stop request: the interrupt is recorded (the process
// does not end on it), and a watcher thread that waits for it (no polling)
// requests the stop.
class StopOnInterrupt {
 public:
  StopOnInterrupt()
      : watcher_([this] {
          if (watch_.wait()) source_.request_stop();
        }) {}
  ~StopOnInterrupt() { watch_.cancel(); }
  std::stop_token token() const noexcept { return source_.get_token(); }

 private:
  platform::InterruptGuard guard_;
  platform::InterruptWatch watch_;
  std::stop_source source_;
  std::jthread watcher_;  // last: it starts when the rest is there
};

class Engine {
 public:
  Engine(const UploaderCLIArgs& args, int api_attempts, storage::TransferSettings settings)
      : args_(args),
        api_attempts_(api_attempts),
        settings_(std::move(settings)),
        auth_(UploaderExecutionContext::auth_manager()),
        data_(UploaderExecutionContext::upload_data_manager()) {}

  R run() {
    R result = setup();
    if (result == R::OK) result = sign_in();
    if (result == R::OK) result = stage(&Engine::product_meta);
    if (result == R::OK) result = stage(&Engine::check_exception_filelist);
    if (result == R::OK) result = stage(&Engine::prepare_build);
    if (result == R::OK) result = stage(&Engine::upload_files);
    if (result == R::OK) result = stage(&Engine::upload_manifest);
    if (build_id_ && result == R::STOPPED) {
      // Not reported as finished: the build stays continuable (the platform
      // marks an upload that stops reporting as stopped by itself).
      logger().info("The upload of build " + *build_id_ +
                    " was stopped; the next run goes on where it ended.");
    } else if (build_id_) {
      const R finished = finish(result);
      if (result == R::OK) result = finished;
    }
    if (result == R::OK) result = clean_up();
    if (result == R::OK) log_studio_link();
    sign_out();
    return result;
  }

 private:
  // Runs a stage unless Ctrl+C came before it.
  R stage(R (Engine::*step)()) {
    if (stopped()) return R::STOPPED;
    const R result = (this->*step)();
    return result != R::OK && stopped() ? R::STOPPED : result;
  }

  bool stopped() const { return stop_.token().stop_requested(); }

  std::shared_ptr<const common::ZEPRAUserAccessToken> token() const {
    auto token = auth_->access_token();
    if (!token) throw common::RuntimeError("no access token");
    return token;
  }

  // Upload set-up: the source directory, then the upload records.
  R setup() {
    logger().info("Setting up the upload of `" + common::path_to_utf8(args_.source()) + "`...");
    std::error_code ec;
    if (!fs::is_directory(args_.source(), ec)) {
      logger().error("Invalid source directory: " + common::path_to_utf8(args_.source()));
      return R::UPLOAD_SETUP_INVALID_SRC_PATH;
    }
    try {
      source_ = common::path_to_utf8(fs::canonical(args_.source()));
      files_ = storage::read_source_tree(args_.source());
    } catch (const common::OSError& error) {
      logger().error("Failed to read the source directory: " + common::describe_error(error));
      return R::UPLOAD_SETUP_INVALID_SRC_PATH;
    } catch (const std::exception& error) {
      logger().error("Failed to read the source directory: " + common::describe_error(error));
      return R::UPLOAD_SETUP_FAILED;
    }
    if (files_.empty()) {
      logger().error("The source directory holds no file: " + source_);
      return R::UPLOAD_SETUP_EMPTY_SRC_DIR;
    }
    std::uint64_t total = 0;
    for (const auto& file : files_) total += file.size;
    logger().info("The build has " + std::to_string(files_.size()) + " files, " +
                  std::to_string(total) + " bytes.");
    try {
      records_ = std::make_unique<storage::UploadRecords>(UploaderExecutionContext::sqlite_pool());
    } catch (const std::exception& error) {
      logger().error("Failed to create the upload records tables: " +
                     common::describe_error(error));
      return R::UPLOAD_SETUP_CREATE_TABLE_FAILED;
    }
    return R::OK;
  }

  R sign_in() {
    if (!auth_ || !data_) {
      logger().error("The execution context holds no authentication or upload data manager.");
      return R::CONTEXT_UNINITIALIZED;
    }
    const R signed_in = from_auth_manager_result(auth_->sign_in());
    if (signed_in != R::OK) {
      logger().error("Failed to sign in: result is " + to_string(signed_in));
      return signed_in;
    }
    signed_in_ = true;
    // The thread looks at the token once per threshold and renews it when less
    // than the threshold is left: 60 seconds, or half the token's lifetime
    // when the platform hands out shorter-lived tokens.
    double threshold = common::DEFAULT_REFRESH_TOKEN_THRESHOLD_SEC;
    if (const auto current = auth_->access_token()) {
      const double left =
          std::chrono::duration<double>(current->expired_at() - common::utc_now()).count();
      if (left > 0) threshold = std::clamp(left / 2, 0.2, threshold);
    }
    const R thread = from_auth_manager_result(auth_->provider()->start_refresh_token_thread(
        common::DEFAULT_REFRESH_TOKEN_THREAD_CHECK_INTERVAL_SECS, threshold));
    if (thread != R::OK) {
      logger().error("Failed to start the token refresh: result is " + to_string(thread));
      return thread;
    }
    return R::OK;
  }

  void sign_out() {
    if (!auth_) return;
    auth_->stop_refresh_token_thread();
    if (!signed_in_) return;
    const R result = from_auth_manager_result(auth_->sign_out());
    if (result != R::OK) logger().warning("Failed to sign out: result is " + to_string(result));
  }

  R product_meta() {
    return data_->get_product_meta(args_.game_id(), *token(),
                                   UploaderExecutionContext::language_code(),
                                   UploaderExecutionContext::nation_code());
  }

  R check_exception_filelist() {
    logger().info("Checking the build against the exception file list...");
    std::optional<nlohmann::ordered_json> document;
    try {
      document = http_get_exception_filelist(args_.env());
    } catch (const std::exception& error) {
      logger().error("Failed to get exception filelist: " + common::describe_error(error));
      return R::CHECK_EXCEPTION_FILELIST_FAILED;
    }
    if (!document) return R::CHECK_EXCEPTION_FILELIST_FAILED;
    try {
      const auto refused =
          storage::find_refused_file(storage::read_exception_filelist(*document), files_);
      if (!refused) return R::OK;
      logger().error(std::string(refused->drm
                                     ? "The build holds a DRM library that must not be "
                                       "uploaded: "
                                     : "The build holds a file that must not be uploaded: ") +
                     refused->key + " (pattern \"" + refused->pattern + "\")");
      return refused->drm ? R::CHECK_EXCEPTION_FILELIST_DRM_DLL_INCLUDED
                          : R::CHECK_EXCEPTION_FILELIST_INCLUDED;
    } catch (const std::exception& error) {
      logger().error("Failed to read exception filelist: " + common::describe_error(error));
      return R::CHECK_EXCEPTION_FILELIST_FAILED;
    }
  }

  // Continue-check: the unfinished build of this source goes on; a stale one
  // is aborted and a new build launched and registered.
  R prepare_build() {
    const std::string recorded = records_->recorded_build(args_.game_id(), source_);
    const R check = data_->check_if_continuable_upload_exists(*token(), args_.game_id());
    if (check == R::OK) {
      const auto& previous = *data_->continue_upload_data();
      if (previous.s3_info && !recorded.empty() && previous.build_id == recorded) {
        logger().info("Continuing the upload of build " + previous.build_id + ".");
        build_id_ = previous.build_id;
        s3_info_ = *previous.s3_info;
        return R::OK;
      }
      logger().info("The unfinished build " + previous.build_id +
                    " is not an upload of this source; aborting it.");
      const R aborted = data_->abort_previous_upload(*token(), args_.game_id());
      if (aborted != R::OK) return aborted;
    } else if (check != R::CHECK_BUILD_CONTINUE_UPLOAD_NO_BUILD_FOR_CONTINUE) {
      return check;
    }
    if (!recorded.empty()) {
      try {
        records_->remove_build(recorded, source_);
      } catch (const std::exception& error) {
        logger().warning("Failed to remove old upload records: " + common::describe_error(error));
      }
    }
    const R launched = data_->launch_upload(*token());
    if (launched != R::OK) return launched;
    return register_build();
  }

  R register_build() {
    logger().info("Registering the new build...");
    const auto [result, value] = common::call_zumbra_api_with_retry(
        "http_register_upload", http_register_upload,
        std::make_tuple(args_.env(), args_.game_id(), *token(), *data_->access_key(),
                        UploaderExecutionContext::nation_code(), caller_id(), args_.description()),
        common::RetryOptions<R, RegisterUploadData>{
            .max_retry_count = api_attempts_,
            .result_ok = R::OK,
            .result_error = R::REGISTER_UPLOAD_FAILED,
            .result_if_exceeded = R::REGISTER_UPLOAD_RETRY_COUNT_EXCEEDED,
            .result_cannot_retry = R::REGISTER_UPLOAD_CANNOT_RETRY_REQUEST,
            .http_status_code_fail_map = {{401, R::REGISTER_UPLOAD_TOKEN_EXPIRED}},
            .zumbra_code_fail_map = {{4957, R::REGISTER_UPLOAD_GROUP_MIGRATION_ALREADY_IN_PROGRESS},
                                     {4958,
                                      R::REGISTER_UPLOAD_PROJECT_MIGRATION_ALREADY_IN_PROGRESS}},
            .value_checker_callback = common::value_present<RegisterUploadData>});
    if (result != R::OK) {
      logger().warning("Failed to register build: result is " + to_string(result));
      return result;
    }
    build_id_ = value->build_id;
    s3_info_ = value->s3_info;
    logger().info("Registered build " + value->build_id + " (version " +
                  std::to_string(value->build_version) + ").");
    try {
      records_->remember_build(args_.game_id(), source_, *build_id_);
    } catch (const std::exception& error) {
      logger().error("Failed to store the upload record: " + common::describe_error(error));
      return R::UPLOAD_SETUP_CREATE_TABLE_FAILED;
    }
    return R::OK;
  }

  storage::StorageLocation location() const {
    const auto& settings = common::deployment_settings();
    storage::StorageLocation location;
    location.endpoint = settings.storage ? settings.storage->at(args_.env())
                                         : storage::regional_endpoint(s3_info_.region_name.value());
    location.bucket_name = s3_info_.bucket_name;
    location.access_key = s3_info_.access_key;
    location.secret_key = s3_info_.secret_key;
    location.region_name = s3_info_.region_name;
    location.ca_bundle = settings.ca_bundle;
    return location;
  }

  R upload_files() {
    storage::BuildTransfer transfer;
    try {
      transfer.location = location();
    } catch (const std::exception& error) {
      logger().error("Failed to set up the storage: " + common::describe_error(error));
      return R::UPLOAD_FILES_AND_PARTS_FAILED;
    }
    transfer.build_id = *build_id_;
    transfer.source = source_;
    transfer.key_prefix = *build_id_ + "/";
    transfer.files = files_;
    transfer.records = records_.get();
    transfer.settings = settings_;
    transfer.stop = stop_.token();
    logger().info("Uploading " + std::to_string(files_.size()) + " files into the storage...");
    const int resumes = std::max(0, args_.resume_count());
    for (int attempt = 1;; ++attempt) {
      std::unique_ptr<UploadProgress> progress;
      if (!args_.hide_progress()) {
        std::uint64_t total = 0;
        for (const auto& file : files_) total += file.size;
        progress = std::make_unique<UploadProgress>(stdout, platform::stdout_is_terminal(),
                                                    files_.size(), total);
        transfer.observer.on_bytes = [p = progress.get()](std::uint64_t n) { p->add_bytes(n); };
        transfer.observer.on_file_done = [p = progress.get()](const storage::SourceFile& file) {
          p->file_done(file.key, file.size);
        };
      }
      auto upload = storage::upload_build_files(transfer);
      if (progress) progress->finish();
      if (upload.result == R::OK) stored_ = std::move(upload.stored);
      if (upload.result == R::OK || upload.result == R::STOPPED) return upload.result;
      if (!is_resumable(upload.result) || attempt > resumes) return upload.result;
      logger().warning("The upload ended with result " + to_string(upload.result) + "; going on (" +
                       std::to_string(attempt) + " of " + std::to_string(resumes) + ")...");
      if (!settings_.retry.pause(attempt, stop_.token())) return R::STOPPED;
    }
  }

  R upload_manifest() {
    const std::string manifest = storage::build_manifest(*build_id_, settings_, stored_);
    const std::string key = *build_id_ + ".manifest.json";
    logger().info("Uploading the manifest " + key + "...");
    try {
      storage::with_attempts(settings_.retry, stop_.token(), [&] {
        storage::StorageSession session(location(), {stop_.token(), nullptr});
        session.put_object(key, manifest);
      });
      return R::OK;
    } catch (const storage::StorageStopped&) {
      return R::STOPPED;
    } catch (const storage::StorageRequestError& error) {
      logger().error("Failed to upload the manifest: " + common::describe_error(error));
      return error.retryable() ? R::GENERATE_AND_UPLOAD_MANIFEST_RETRY_COUNT_EXCEEDED
                               : R::GENERATE_AND_UPLOAD_MANIFEST_CANNOT_RETRY_REQUEST;
    } catch (const std::exception& error) {
      logger().error("Failed to upload the manifest: " + common::describe_error(error));
      return R::GENERATE_AND_UPLOAD_MANIFEST_FAILED;
    }
  }

  // Reports the end: SUCCESS, or FAIL with the failing result.
  R finish(R outcome) {
    const UploadStatus status = outcome == R::OK ? UploadStatus::SUCCESS : UploadStatus::FAIL;
    std::optional<R> error_code;
    if (outcome != R::OK) error_code = outcome;
    logger().info("Finishing the upload of build " + *build_id_ + " as " +
                  std::string(to_string(status)) + "...");
    std::shared_ptr<const common::ZEPRAUserAccessToken> current;
    try {
      current = token();
    } catch (const std::exception& error) {
      logger().error("Failed to finish upload: " + common::describe_error(error));
      return R::FINISH_UPLOAD_FAILED;
    }
    const auto [result, value] = common::call_zumbra_api_with_retry(
        "http_finish_upload", http_finish_upload,
        std::make_tuple(args_.env(), *build_id_, *current, status, args_.game_id(), caller_id(),
                        error_code, false),
        finish_upload_retry_options(api_attempts_));
    if (result != R::OK) {
      logger().warning("Failed to finish upload: result is " + to_string(result));
    }
    return result;
  }

  R clean_up() {
    if (!build_id_) return R::OK;
    try {
      records_->remove_build(*build_id_, source_);
      return R::OK;
    } catch (const std::exception& error) {
      logger().error("Failed to delete the upload records: " + common::describe_error(error));
      return R::CLEANUP_DELETE_UPLOAD_RECORDS_FAILED;
    }
  }

  void log_studio_link() {
    const auto& meta = data_->product_meta();
    if (!meta || !build_id_) return;
    try {
      logger().info("The build is uploaded. Studio link: " +
                    get_studio_new_build_url(args_.env(), UploaderExecutionContext::language_code(),
                                             meta->group_id, meta->project_id, meta->product_no,
                                             build_id_));
    } catch (const std::exception& error) {
      logger().warning("Failed to make the studio link: " + common::describe_error(error));
    }
  }

  static std::string caller_id() { return UploaderExecutionContext::caller_id(); }

  const UploaderCLIArgs& args_;
  const int api_attempts_;
  const storage::TransferSettings settings_;
  const std::shared_ptr<common::ZEPRAAuthManager> auth_;
  const std::shared_ptr<UploadDataManager> data_;
  StopOnInterrupt stop_;
  std::string source_;
  std::vector<storage::SourceFile> files_;
  std::unique_ptr<storage::UploadRecords> records_;
  bool signed_in_ = false;
  std::optional<std::string> build_id_;
  RemoteStorageS3Info s3_info_;
  std::vector<storage::StoredFile> stored_;
};

}  // namespace

UploaderResult run_upload_engine(const UploaderCLIArgs& args) {
  std::optional<core::ConsoleHandlers> console;
  if (!args.hide_logs()) console = UploaderExecutionContext::generate_console_log_handlers();
  const R started =
      UploaderExecutionContext::initialize(UploaderAppType::CLI_CORE, args, console).get();
  if (started != R::OK) return started;
  R result = R::UNEXPECTED_EXCEPTION;
  try {
    int attempts = 3;
    if (const auto config = UploaderExecutionContext::local_config()) {
      const auto& retries = config->api_max_retry_count();
      if (retries.is_number_integer() && retries.get<int>() > 0) attempts = retries.get<int>();
    }
    const fs::path config_file = args.app_config().value_or(
        UploaderExecutionContext::root_dir().value_or(fs::path()) / "config.json");
    Engine engine(args, attempts, read_transfer_settings(config_file));
    result = engine.run();
  } catch (...) {
    logger().error("Unexpected error occurred: " + common::describe_current_exception());
    result = R::UNEXPECTED_EXCEPTION;
  }
  logger().info("ZEPRAUploaderCLICore ended with result " + to_string(result) + ".");
  logger().info(common::SPLITTER_LINE());
  return result;
}

int main_cli_core(int argc, char** argv) {
  common::init_process_args(argc, argv);
  common::start_library();
  return parse::uploader_cli_args(
      argc, argv, [](const UploaderCLIArgs& args) { return to_int(run_upload_engine(args)); });
}

}  // namespace zepra::uploader::cli
