#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/manager/zepra_auth_manager.hpp"
#include "common/data/http_request_info.hpp"
#include "common/util/sqlite_connection_pool.hpp"
#include "platform/file_lock.hpp"
#include "uploader/cli/run_events.hpp"
#include "uploader/core/upload_data_manager.hpp"
#include "uploader/core/uploader_result.hpp"
#include "uploader/data/upload_data.hpp"
#include "uploader/data/uploader_cli_args.hpp"
#include "uploader/util/storage/build_transfer.hpp"

namespace zepra::uploader::cli {

// The upload engine ZEPRAUploaderCLICore: reads the engine's command line
// with the command's parser and returns the process exit code.
int main_cli_core(int argc, char** argv);

// The engine's closing line (INFO after success; ERROR with the result's name
// and `cause` otherwise, on the console too unless the command shows it in
// its place), then the `error` event naming `stage` (failures only) and the
// `result` event.
void end_engine_run(int result, std::string_view stage, const std::string& cause,
                    const RunResult& summary, EventSink* events);

// The engine as a program: starts the execution context in engine mode,
// takes the engine's services from it (the `upload` section of its
// `config.json` for the transfers), turns Ctrl+C into the stop request and
// runs an `UploadEngine`. Gives the engine's result, or the start-up's.
UploaderResult run_upload_engine(const UploaderCLIArgs& args);

// What the engine works with. A run of the program takes them from the
// execution context; tests make their own.
struct UploadEngineServices {
  std::shared_ptr<common::ZEPRAAuthManager> auth;
  std::shared_ptr<UploadDataManager> data;
  // The store of the upload records; one run at a time holds its lock file
  // ("<store>.lock"), waiting at most `records_lock_wait` for another run.
  std::shared_ptr<common::SQLiteConnectionPool> records;
  std::chrono::milliseconds records_lock_wait{5000};
  // The storage endpoint of each environment (one missing for the run's
  // environment fails the upload); absent takes the provider's regional
  // endpoint of the build's region.
  std::optional<common::OriginMap> storage_endpoints;
  // Certificate authorities of the storage, instead of the system's.
  std::optional<std::filesystem::path> storage_ca_bundle;
  // Part sizes, concurrency and the storage retries.
  storage::TransferSettings transfer;
  // Whether files and parts that did not change since the game's last
  // finished build are copied from it in the storage (`upload.delta`).
  bool delta = true;
  // Seconds to connect to the storage, and without progress that end one of
  // its exchanges.
  long storage_connect_timeout_seconds = storage::DEFAULT_CONNECT_TIMEOUT_SECONDS;
  long storage_stall_timeout_seconds = storage::DEFAULT_STALL_TIMEOUT_SECONDS;
  std::string language_code;
  std::string nation_code;
  // Requested to stop the upload (Ctrl+C).
  std::stop_token stop;
  // Where the run's events go (`--json`, or the command's channel); none
  // writes no events.
  std::shared_ptr<EventSink> events;
  // The notes of aborted builds (abort_notes.hpp); none keeps none.
  std::optional<std::filesystem::path> abort_notes;
};

// The engine's stages after parsing: upload set-up (source directory, upload
// records), sign-in with the refresh thread running throughout, product
// metadata, the exception file list, continue-check (resume, or abort a stale
// build), launch and register, the upload of the files (restarted up to the
// resume count after a resumable result, with the storage's waits), the
// manifest, finish (SUCCESS, or FAIL with the failing result; nothing after
// Ctrl+C, so that the build stays continuable), clean-up of the upload
// records and the studio link.
//
// Each stage gives one result. An exception that escapes a stage (a locked
// database, a missing token, ...) is logged with its cause and gives that
// stage's *_FAILED result. Sign-out and the end of the refresh thread belong
// to the sign-in's guard: they happen whatever ended the run once sign-in
// was tried. `run` gives the first failing result, OK after a complete
// upload, STOPPED when the stop request ended it.
//
// The run ends with one line that names the result and, after a failure, its
// cause: the failing stage and why (the HTTP status and the server's message,
// the storage's answer, the OS error, the other run that aborted the build),
// "ZEPRAUploaderCLICore ended with result 3501 (FINISH_UPLOAD_RETRY_COUNT_
// EXCEEDED): finish the upload of build B1: HTTP 500 (...)"; with events, a
// `stage` event opens and closes every stage, and `error` (after a failure)
// and `result` close the run.
//
// A dry run (`--dry-run`) goes as far as the continue-check, which it only
// reads (no stale build is aborted), and reports what it would upload in the
// result's `plan`: files and bytes, the files that the exception file list
// refuses, the build it would go on with or abort. It launches, registers
// and stores nothing.
class UploadEngine {
 public:
  UploadEngine(const UploaderCLIArgs& args, UploadEngineServices services);
  UploadEngine(const UploadEngine&) = delete;
  UploadEngine& operator=(const UploadEngine&) = delete;

  UploaderResult run();

  // The cause of a failed run ("<stage's action>: <why>"); "" after success.
  const std::string& cause() const noexcept { return cause_; }
  // What the run ended with (the `result` event).
  const RunResult& summary() const noexcept { return summary_; }

 private:
  using R = UploaderResult;

  UploaderResult run_stages();
  // Runs `step` unless the stop came before it; see `guarded`. A failing
  // result after the stop counts as STOPPED.
  R stage(std::string_view name, std::string_view action, R failed, const std::function<R()>& step);
  // Runs `step` as the stage `name`; an exception that escapes it is logged
  // as "Failed to <action>: <error>" and gives `failed`. The first failing
  // stage's cause is kept.
  R guarded(std::string_view name, std::string_view action, R failed,
            const std::function<R()>& step);
  // Gives `result`, with `why` as the cause when it is a failure.
  R fail(R result, std::string why);
  // An upload data manager's result, with its cause.
  R from_data(R result);
  void end(R result);
  bool stopped() const { return services_.stop.stop_requested(); }
  std::shared_ptr<const common::ZEPRAUserAccessToken> token() const;

  R setup();
  R product_meta();
  R check_exception_filelist();
  R check_continue();
  R launch();
  R register_build();
  R upload_files();
  std::optional<storage::PreviousBuild> previous_build(const storage::StorageLocation& location);
  R upload_manifest();
  R finish(R outcome);
  R clean_up();
  void note_abort(const std::string& build_id);
  void log_studio_link();
  void report_plan();
  storage::StorageLocation location() const;
  storage::StorageLocation location_of(const RemoteStorageS3Info& s3_info) const;
  bool still_continuable();
  void abort_unfinished_uploads(const std::string& build_id, const RemoteStorageS3Info& s3_info,
                                const std::vector<storage::RecordedUpload>& recorded);

  const UploaderCLIArgs& args_;
  const UploadEngineServices services_;
  std::string source_;
  std::vector<storage::SourceFile> files_;
  std::optional<platform::FileLock> records_lock_;
  std::unique_ptr<storage::UploadRecords> records_;
  std::optional<std::string> build_id_;
  bool continued_ = false;
  // The game's last finished build as the platform named it.
  std::optional<std::string> previous_build_id_;
  RemoteStorageS3Info s3_info_;
  std::vector<storage::StoredFile> stored_;
  const std::chrono::steady_clock::time_point started_;
  // Why the current stage's step failed, and the run's first cause.
  std::string why_;
  std::string cause_;
  std::string failed_stage_;
  // Why finish found the build no longer taken (ended by another run).
  std::string aborted_elsewhere_;
  std::uint64_t total_bytes_ = 0;
  // What a dry run found.
  nlohmann::ordered_json plan_;
  RunResult summary_;
};

}  // namespace zepra::uploader::cli
