/*
 * Runs the upload of one source directory as a chain of stages, from set-up and sign-in to finish
 * and clean-up. run_upload_engine prepares the event sink, the log handlers and the services;
 * UploadEngine::run then drives the stages through stage() and guarded(), which turn exceptions
 * and stop requests into results and keep the first cause. Stages pass data on through members,
 * above all build_id_: once it is set, launch and register are skipped and a run that was not
 * stopped reports its end to the platform. Setup must come first, since it checks the services
 * that later stages dereference.
 */
#include "uploader/cli/upload_engine.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/config/deployment_settings.hpp"
#include "common/core/constants.hpp"
#include "common/core/library_start.hpp"
#include "common/log/logger.hpp"
#include "common/util/error.hpp"
#include "common/util/execution/answer_note.hpp"
#include "common/util/text.hpp"
#include "common/util/utc_clock.hpp"
#include "common/util/utf8_path.hpp"
#include "common/util/version.hpp"
#include "platform/child_channel.hpp"
#include "platform/console.hpp"
#include "platform/interrupt.hpp"
#include "platform/process_info.hpp"
#include "uploader/cli/abort_notes.hpp"
#include "uploader/cli/console_log.hpp"
#include "uploader/cli/upload_progress.hpp"
#include "uploader/config/uploader_local_json_config.hpp"
#include "uploader/core/constants.hpp"
#include "uploader/core/uploader_execution_context.hpp"
#include "uploader/util/parse/uploader_cli_args_parser.hpp"
#include "uploader/util/request/build_upload_calls.hpp"
#include "uploader/util/request/product_calls.hpp"
#include "uploader/util/storage/exception_filelist.hpp"
#include "uploader/util/storage/storage_retry.hpp"

namespace fs = std::filesystem;

namespace zepra::uploader::cli {

namespace {

using R = UploaderResult;
using core::UploaderExecutionContext;

common::log::Logger& logger() { return common::log::get_logger(UPLOADER_LOGGER_NAME); }

// Refused files named in a dry run's plan, at most.
constexpr std::size_t MAX_PLAN_REFUSED = 100;

// The result file of a run of the engine alone (the command writes its own).
void write_result_file(const UploaderCLIArgs& args, const RunResult& summary) {
  if (!args.result_file()) return;
  try {
    // The qualifier selects the writer of the enclosing namespace, not this wrapper. A failed
    // write is only logged, so the result of the run stands.
    cli::write_result_file(*args.result_file(), summary);
  } catch (const std::exception& error) {
    logger().error("Failed to write the result file: " + common::describe_error(error));
  }
}

// Turns Ctrl+C (and SIGTERM, SIGHUP: the command passes them on, and sends
// SIGTERM when it is killed) into a stop request: the interrupt is recorded
// (the process does not end on it), and a watcher thread that waits for it (no
// polling) requests the stop.
class StopOnInterrupt {
 public:
  // The watcher thread sleeps in wait() until an interrupt comes or the destructor cancels the
  // watch; a false return means cancelled. Stages do not see the interrupt itself, only the stop
  // token that is handed to the engine's services.
  StopOnInterrupt()
      : watcher_([this] {
          if (!watch_.wait()) return;
          logger().warning(std::string("Received ") + platform::interrupt_name() +
                           ": stopping the upload");
          source_.request_stop();
        }) {}
  // Members are destroyed in reverse order, so the jthread goes first and joins its thread.
  // Without the cancel that join would hang in wait() until somebody pressed Ctrl+C.
  ~StopOnInterrupt() { watch_.cancel(); }
  std::stop_token token() const noexcept { return source_.get_token(); }

 private:
  platform::InterruptGuard guard_;
  platform::InterruptWatch watch_;
  std::stop_source source_;
  std::jthread watcher_;  // last: it starts when the rest is there
};

// The engine's sign-in, from `sign_in` to the end of the run: the destructor
// stops the refresh thread and, when the sign-in succeeded, signs out,
// whatever ended the run.
class SignedIn {
 public:
  explicit SignedIn(common::ZEPRAAuthManager& auth) : auth_(auth) {}
  // A copy would stop the refresh thread and sign out a second time.
  SignedIn(const SignedIn&) = delete;
  SignedIn& operator=(const SignedIn&) = delete;

  ~SignedIn() {
    try {
      // The refresh thread ends before the sign-out, so that it does not renew a token of a
      // session that is being closed. This also runs when the sign-in failed; only the sign-out
      // depends on signed_in_.
      auth_.stop_refresh_token_thread();
      if (!signed_in_) return;
      const R result = from_auth_manager_result(auth_.sign_out());
      if (result != R::OK) logger().warning("Failed to sign out: result is " + to_string(result));
    } catch (...) {
      // An exception that left a destructor would end the process. A failed sign-out is therefore
      // a warning and does not change the result of the run.
      logger().warning("Failed to sign out: " + common::describe_current_exception());
    }
  }

  // Signs in and starts the refresh thread.
  R sign_in() {
    const R signed_in = from_auth_manager_result(auth_.sign_in());
    if (signed_in != R::OK) {
      const std::string& cause = common::last_retry_failure();
      logger().error("Failed to sign in: result is " + to_string(signed_in) +
                     (cause.empty() ? "" : ": " + cause));
      return signed_in;
    }
    // Set before the refresh thread starts: if that start fails, sign_in() returns an error, but
    // the session exists and the destructor still has to sign out.
    signed_in_ = true;
    // Renewed in time for the token's lifetime: halfway through a short-lived
    // token's life, 30 to 60 s before the end of a longer one, so that the
    // refresh call's retries also fall before the expiry.
    const R thread =
        from_auth_manager_result(auth_.provider()->start_refresh_token_thread_in_time());
    if (thread != R::OK) {
      logger().error("Failed to start the token refresh: result is " + to_string(thread));
      return thread;
    }
    return R::OK;
  }

 private:
  common::ZEPRAAuthManager& auth_;
  bool signed_in_ = false;
};

}  // namespace

UploadEngine::UploadEngine(const UploaderCLIArgs& args, UploadEngineServices services)
    : args_(args), services_(std::move(services)), started_(std::chrono::steady_clock::now()) {}

// `result` starts as UNEXPECTED_EXCEPTION, so an exception out of run_stages leaves that value in
// place. end() runs after run_stages has returned, hence after the sign-out, and its closing line
// follows the warnings the sign-out may log.
UploaderResult UploadEngine::run() {
  R result = R::UNEXPECTED_EXCEPTION;
  try {
    result = run_stages();
  } catch (...) {
    // Nothing of the stages' own escapes them; this is the guard's last word.
    why_ = common::describe_current_exception();
    if (cause_.empty()) cause_ = "run the upload: " + why_;
  }
  end(result);
  return result;
}

UploaderResult UploadEngine::run_stages() {
  R result = stage("upload_setup", "set up the upload", R::UPLOAD_SETUP_FAILED,
                   [this] { return setup(); });
  if (result != R::OK) return result;
  // The key exchanges of continue-check and register need a key pair each:
  // made while the sign-in and the checks before them run.
  const ExchangeKeyPairs key_pairs(2);
  // Setup returned OK, so services_.auth is not null here. As a local, the session signs out on
  // every return below, those of a dry run and of a failed stage included.
  SignedIn session(*services_.auth);
  result = stage("sign_in", "sign in", R::AUTH_MANAGER_SIGN_IN_FAILED, [&] {
    // The last retry failure outlives the call that caused it. Clearing it first keeps an older
    // failure from being named as the reason of this sign-in.
    common::clear_retry_failure();
    const R signed_in = session.sign_in();
    return fail(signed_in, common::last_retry_failure().empty()
                               ? "result " + std::string(name_of(signed_in))
                               : common::last_retry_failure());
  });
  if (result == R::OK) {
    result = stage("product_meta", "get the product metadata", R::GET_PRODUCT_META_FAILED,
                   [this] { return product_meta(); });
  }
  if (result == R::OK) {
    result =
        stage("exception_list", "check the exception file list", R::CHECK_EXCEPTION_FILELIST_FAILED,
              [this] { return check_exception_filelist(); });
  }
  if (result == R::OK) {
    result = stage("continue_check", "check for an upload to continue",
                   R::CHECK_BUILD_CONTINUE_UPLOAD_FAILED, [this] { return check_continue(); });
  }
  if (args_.dry_run()) {
    // Nothing is launched, registered or stored: the report is the run.
    if (!plan_.is_null()) summary_.plan = plan_;
    // The plan goes into the summary after a failed check too, so that the refused files it lists
    // reach the report. The closing sentence about what would be sent is logged only when each
    // check passed.
    if (result == R::OK) report_plan();
    return result;
  }
  // check_continue sets build_id_ when an unfinished build goes on; such a run needs neither
  // launch nor register and goes straight to the files.
  if (result == R::OK && !build_id_) {
    result =
        stage("launch", "launch the upload", R::LAUNCH_UPLOAD_FAILED, [this] { return launch(); });
    if (result == R::OK) {
      result = stage("register", "register the build", R::REGISTER_UPLOAD_FAILED,
                     [this] { return register_build(); });
    }
  }
  if (result == R::OK) {
    result = stage("upload_files", "upload the files", R::UPLOAD_FILES_AND_PARTS_FAILED,
                   [this] { return upload_files(); });
  }
  if (result == R::OK) {
    result = stage("manifest", "upload the manifest", R::GENERATE_AND_UPLOAD_MANIFEST_FAILED,
                   [this] { return upload_manifest(); });
  }
  if (build_id_ && result == R::STOPPED) {
    // Not reported as finished: the build stays continuable (the platform
    // marks an upload that stops reporting as stopped by itself).
    logger().info("The upload of build " + *build_id_ +
                  " was stopped; the next run goes on where it ended.");
  } else if (build_id_) {
    // Called through guarded, not stage: stage returns STOPPED without running its step once a
    // stop is pending, and the platform would then not hear how the build ended. This also covers
    // a register stage that got its build id but could not store the local record.
    const R finished = guarded("finish", "finish the upload of build " + *build_id_,
                               R::FINISH_UPLOAD_FAILED, [&] { return finish(result); });
    // An earlier failure stays the result; the outcome of finish counts only when the stages
    // before it went well.
    if (result == R::OK) result = finished;
  }
  if (result == R::OK) {
    // Only a successful run drops its records. After a failure they stay, marked as finished by
    // finish(), so that the next continue-check does not resume this build.
    result = guarded("clean_up", "delete the upload records",
                     R::CLEANUP_DELETE_UPLOAD_RECORDS_FAILED, [this] { return clean_up(); });
  }
  if (result == R::OK) log_studio_link();
  return result;
}

// The stop is looked at before and after the step. A step that fails while a stop is pending gives
// STOPPED in place of its own result. One that still succeeds keeps its OK, and the next stage
// then returns STOPPED without starting.
UploaderResult UploadEngine::stage(std::string_view name, std::string_view action, R failed,
                                   const std::function<R()>& step) {
  if (stopped()) return R::STOPPED;
  const R result = guarded(name, action, failed, step);
  return result != R::OK && stopped() ? R::STOPPED : result;
}

// Runs one step between its start and end events. An exception becomes the result `failed` with
// the exception's text as reason, so that steps may throw freely, for example through token(). A
// pending stop does not keep the step from running; that check belongs to stage().
UploaderResult UploadEngine::guarded(std::string_view name, std::string_view action, R failed,
                                     const std::function<R()>& step) {
  if (services_.events) services_.events->stage_started(name);
  // Cleared for each step, so that one which fails without giving a reason is not reported with
  // the reason of an earlier one.
  why_.clear();
  R result = failed;
  try {
    result = step();
  } catch (...) {
    why_ = common::describe_current_exception();
    logger().error("Failed to " + std::string(action) + ": " + why_ + "; result is " +
                   to_string(failed));
  }
  // With a stop pending, the interrupt is named as the reason in place of the step's own text. The
  // name may be empty, and "Ctrl+C" then stands in.
  if (result != R::OK && stopped()) {
    const std::string signal = platform::interrupt_name();
    why_ = "stopped by the interrupt (" + (signal.empty() ? std::string("Ctrl+C") : signal) + ")";
  }
  // The first failure wins. If upload_files fails and finish fails after it, cause_ and
  // failed_stage_ still name upload_files, the point where the run went wrong.
  if (result != R::OK && cause_.empty()) {
    cause_ = std::string(action) + ": " +
             (why_.empty() ? "result " + std::string(name_of(result)) : why_);
    failed_stage_ = name;
  }
  if (services_.events) services_.events->stage_ended(name, to_int(result));
  return result;
}

// Hands the result through, so that a step can end with `return fail(...)`; on OK the text is
// dropped and why_ stays as it was.
UploaderResult UploadEngine::fail(R result, std::string why) {
  if (result != R::OK) why_ = std::move(why);
  return result;
}

UploaderResult UploadEngine::from_data(R result) {
  return fail(result, services_.data->last_failure());
}

void UploadEngine::end(R result) {
  summary_.result = to_int(result);
  summary_.build_id = build_id_;
  summary_.duration_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  // No cause is recorded yet when the stop was noticed between two stages: stage() then returns
  // STOPPED without calling guarded, which is where causes are set.
  if (result == R::STOPPED && cause_.empty()) {
    cause_ = "the upload was stopped (Ctrl+C); the next run goes on where it ended";
  }
  if (result != R::OK && cause_.empty()) cause_ = "result " + std::string(name_of(result));
  // An earlier stage that failed because the build was ended meanwhile (its
  // uploads aborted with it) gets the reason that finish learnt.
  if (result != R::OK && !aborted_elsewhere_.empty() && failed_stage_ != "finish") {
    // When finish was itself the first stage to fail, cause_ already holds this text, and adding
    // it would say it twice.
    cause_ += "; " + aborted_elsewhere_;
  }
  if (result == R::OK) cause_.clear();
  end_engine_run(to_int(result), failed_stage_, cause_, summary_, services_.events.get());
}

// Fetched anew for each request, so that a token renewed by the refresh thread is picked up.
// Callers write `*token()` inside the call itself: the temporary shared pointer keeps that token
// alive until the call returns. A missing token throws, which guarded turns into the failure of
// the stage.
std::shared_ptr<const common::ZEPRAUserAccessToken> UploadEngine::token() const {
  auto token = services_.auth->access_token();
  if (!token) throw common::RuntimeError("no access token");
  return token;
}

// Upload set-up: the source directory, then the upload records.
UploaderResult UploadEngine::setup() {
  logger().info("Setting up the upload of `" + common::path_to_utf8(args_.source()) + "`...");
  // The same line goes to the log and into why_, from where guarded takes it into the closing line
  // of the run.
  const auto refuse = [this](R result, const std::string& line) {
    logger().error(line);
    return fail(result, line);
  };
  if (!services_.auth || !services_.data) {
    return refuse(R::CONTEXT_UNINITIALIZED,
                  "The engine has no authentication or upload data manager.");
  }
  std::error_code ec;
  // With an error code given, a missing or unreadable path yields false instead of an exception,
  // and so ends in the same refusal as a path that is no directory.
  if (!fs::is_directory(args_.source(), ec)) {
    return refuse(R::UPLOAD_SETUP_INVALID_SRC_PATH,
                  "Invalid source directory: " + common::path_to_utf8(args_.source()));
  }
  try {
    // The canonical path is the key of this source in the upload records. It resolves links and
    // dot parts, so `build` and `./x/../build` find the same recorded build; keyed by the path as
    // typed, a second run could miss the upload it should continue.
    source_ = common::path_to_utf8(fs::canonical(args_.source()));
    files_ = storage::read_source_tree(args_.source());
  } catch (const common::OSError& error) {
    return refuse(R::UPLOAD_SETUP_INVALID_SRC_PATH,
                  "Failed to read the source directory: " + common::describe_error(error));
  } catch (const std::exception& error) {
    return refuse(R::UPLOAD_SETUP_FAILED,
                  "Failed to read the source directory: " + common::describe_error(error));
  }
  if (files_.empty()) {
    return refuse(R::UPLOAD_SETUP_EMPTY_SRC_DIR, "The source directory holds no file: " + source_);
  }
  total_bytes_ = 0;
  for (const auto& file : files_) total_bytes_ += file.size;
  logger().info("The build has " + std::to_string(files_.size()) + " files, " +
                std::to_string(total_bytes_) + " bytes.");
  if (args_.dry_run()) {
    // The null entries mean "not known or not the case". check_continue replaces one of the two
    // build entries with an id, and report_plan tells the cases apart by asking whether the value
    // is a string.
    plan_ = {{"files", files_.size()},
             {"bytes", total_bytes_},
             {"refused", nlohmann::ordered_json::array()},
             {"continues_build", nullptr},
             {"aborts_build", nullptr},
             // What a delta upload would take from the previous build instead
             // of sending it: unknown here, since its manifest can only be
             // read with the storage credentials that register hands out.
             {"reused_files", nullptr},
             {"reused_bytes", nullptr}};
  }
  try {
    // One engine per store of upload records at a time, for the whole run.
    if (services_.records) {
      // Taken before the record tables are opened and kept in a member, so it is held beyond this
      // function, for as long as the engine lives. The callback only tells the user why the run
      // has to wait.
      records_lock_ = storage::lock_upload_records(
          services_.records->db_path(), services_.records_lock_wait,
          [] { logger().info("Waiting for another run that uses the upload records..."); });
    }
  } catch (const storage::UploadRecordsBusy& error) {
    return refuse(R::UPLOAD_SETUP_INVALID_CONTEXT,
                  "Failed to set up the upload: " + common::describe_error(error));
  } catch (const std::exception& error) {
    return refuse(R::UPLOAD_SETUP_CREATE_TABLE_FAILED,
                  "Failed to set up the upload: " + common::describe_error(error));
  }
  try {
    records_ = std::make_unique<storage::UploadRecords>(services_.records);
  } catch (const std::exception& error) {
    return refuse(R::UPLOAD_SETUP_CREATE_TABLE_FAILED,
                  "Failed to create the upload records tables: " + common::describe_error(error));
  }
  return R::OK;
}

// The metadata itself stays in the data manager, where log_studio_link reads it at the end of the
// run.
UploaderResult UploadEngine::product_meta() {
  return from_data(services_.data->get_product_meta(
      args_.game_id(), *token(), services_.language_code, services_.nation_code));
}

UploaderResult UploadEngine::check_exception_filelist() {
  logger().info("Checking the build against the exception file list...");
  const auto refuse = [this](R result, const std::string& line) {
    logger().error(line);
    return fail(result, line);
  };
  std::optional<nlohmann::ordered_json> document;
  try {
    document = http_get_exception_filelist(args_.env());
  } catch (const std::exception& error) {
    return refuse(R::CHECK_EXCEPTION_FILELIST_FAILED,
                  "Failed to get exception filelist: " + common::describe_error(error));
  }
  // Without a readable list the build cannot be checked, and an unchecked build is not uploaded:
  // the stage fails instead of passing.
  if (!document) {
    return refuse(R::CHECK_EXCEPTION_FILELIST_FAILED,
                  "Failed to get exception filelist: the answer holds no readable list");
  }
  try {
    // A dry run names every refused file (up to a bound), a real run the first.
    const auto refused =
        storage::find_refused_files(storage::read_exception_filelist(*document), files_,
                                    args_.dry_run() ? MAX_PLAN_REFUSED : 1);
    if (refused.empty()) return R::OK;
    bool drm = false;
    for (const auto& file : refused) {
      drm = drm || file.drm;
      if (args_.dry_run()) {
        plan_["refused"].push_back({{"path", file.key},
                                    {"pattern", file.pattern},
                                    {"list", file.drm ? "drm" : "exception"}});
      }
    }
    // The named file and the result have to agree: if one of the refused files is a DRM library,
    // the first such file is named, else simply the first. With a.txt from the exception list and
    // b.dll from the DRM list, drm is true and b.dll is named. The search finds an entry in either
    // case, since refused is not empty and drm was computed from it.
    const auto& first = *std::find_if(refused.begin(), refused.end(),
                                      [drm](const auto& file) { return file.drm == drm; });
    return refuse(
        drm ? R::CHECK_EXCEPTION_FILELIST_DRM_DLL_INCLUDED : R::CHECK_EXCEPTION_FILELIST_INCLUDED,
        std::string(drm ? "The build holds a DRM library that must not be uploaded: "
                        : "The build holds a file that must not be uploaded: ") +
            first.key + " (pattern \"" + first.pattern + "\")");
  } catch (const std::exception& error) {
    return refuse(R::CHECK_EXCEPTION_FILELIST_FAILED,
                  "Failed to read exception filelist: " + common::describe_error(error));
  }
}

// Continue-check: the unfinished build of this source goes on unless the
// records say it was finished; a stale one is aborted (its unfinished
// multipart uploads too, and this source's old records dropped), so that a
// new build is launched and registered. A dry run only notes what it would
// do.
UploaderResult UploadEngine::check_continue() {
  const auto recorded = records_->recorded_build(args_.game_id(), source_);
  const R check = services_.data->check_if_continuable_upload_exists(*token(), args_.game_id());
  if (check == R::OK) {
    const auto& previous = *services_.data->continue_upload_data();
    // The platform answers per game, not per source directory, so the build it names may come from
    // another folder. If the records hold build 7 for this source and the platform names build 9,
    // ours is false: build 9 is aborted, and the record of build 7 is dropped further down.
    const bool ours = recorded && previous.build_id == recorded->build_id;
    const bool open = previous.upload_status == UploadStatus::IN_PROGRESS ||
                      previous.upload_status == UploadStatus::STOPPED;
    // All four conditions are needed: storage access for writing, a build of this very source, no
    // earlier run that marked it as finished, and a status that still takes files. Any other
    // unfinished build is aborted below.
    if (previous.s3_info && ours && !recorded->finished && open) {
      logger().info("Continuing the upload of build " + previous.build_id + ".");
      if (args_.dry_run()) {
        plan_["continues_build"] = previous.build_id;
        return R::OK;
      }
      // These members stand in for what register_build would set; with build_id_ present,
      // run_stages skips launch and register.
      build_id_ = previous.build_id;
      s3_info_ = *previous.s3_info;
      previous_build_id_ = previous.previous_build_id;
      continued_ = true;
      return R::OK;
    }
    if (args_.dry_run()) {
      logger().info("The unfinished build " + previous.build_id +
                    " is not an upload of this source; a real run would abort it.");
      plan_["aborts_build"] = previous.build_id;
      return R::OK;
    }
    logger().info("The unfinished build " + previous.build_id +
                  (ours ? " was finished by an earlier run; aborting it."
                        : " is not an upload of this source; aborting it."));
    // Without storage access for the old build only the platform can be told. Recorded uploads are
    // passed on just for a build of this source; another source's build gets an empty list.
    if (previous.s3_info) {
      abort_unfinished_uploads(previous.build_id, *previous.s3_info,
                               ours ? records_->unfinished_uploads(previous.build_id, source_)
                                    : std::vector<storage::RecordedUpload>{});
    }
    const R aborted = services_.data->abort_previous_upload(*token(), args_.game_id());
    // A failed abort ends the stage, so no new build is launched while the old one may still be
    // open.
    if (aborted != R::OK) return from_data(aborted);
    note_abort(previous.build_id);
  } else if (check != R::CHECK_BUILD_CONTINUE_UPLOAD_NO_BUILD_FOR_CONTINUE) {
    // "No build to continue" is the normal case of a fresh upload and falls through; any other
    // answer leaves the state unknown and fails the stage.
    return from_data(check);
  }
  // Reached whenever the run does not go on with an old build, also when the platform knew of
  // none. Records that cannot be removed are no reason to refuse the upload, so that is only a
  // warning.
  if (recorded && !args_.dry_run()) {
    try {
      records_->remove_build(recorded->build_id, source_);
    } catch (const std::exception& error) {
      logger().warning("Failed to remove old upload records: " + common::describe_error(error));
    }
  }
  return R::OK;
}

// Leaves a note for the run whose build was aborted (on this machine), so
// that it can name this run when the platform no longer takes its build.
void UploadEngine::note_abort(const std::string& build_id) {
  // The counterpart is finish(), which looks the note up by build id. Without a notes path nothing
  // is kept, and a note that cannot be written does not hold up this run's own upload.
  if (!services_.abort_notes) return;
  try {
    AbortNotes(*services_.abort_notes)
        .remember({.build_id = build_id,
                   .game_id = args_.game_id(),
                   .aborted_at = event_time_text(common::utc_now()),
                   .process_id = platform::current_process_id(),
                   .source = source_});
  } catch (const std::exception& error) {
    logger().warning("Failed to note the aborted build " + build_id + ": " +
                     common::describe_error(error));
  }
}

// Whether the build may be written again before a resume: not finished in
// the records, and still open at the platform.
bool UploadEngine::still_continuable() {
  const auto recorded = records_->recorded_build(args_.game_id(), source_);
  // The local records are asked first, which spares a request when they already rule the build
  // out.
  if (!recorded || recorded->build_id != *build_id_ || recorded->finished) return false;
  if (services_.data->check_if_continuable_upload_exists(*token(), args_.game_id()) != R::OK) {
    return false;
  }
  const auto& now = *services_.data->continue_upload_data();
  // The id is compared again because the unfinished build that the platform names may by now be
  // one that another run of the game has registered.
  return now.build_id == *build_id_ && (now.upload_status == UploadStatus::IN_PROGRESS ||
                                        now.upload_status == UploadStatus::STOPPED);
}

// Best effort, one attempt per request (a storage that cannot be reached
// costs no more retries at the end of a run): a failure leaves the uploads to
// the next run of this source or to the storage's own clean-up.
void UploadEngine::abort_unfinished_uploads(const std::string& build_id,
                                            const RemoteStorageS3Info& s3_info,
                                            const std::vector<storage::RecordedUpload>& recorded) {
  // A copy is changed, so the file and manifest uploads keep their full number of attempts.
  storage::StorageRetry once = services_.transfer.retry;
  once.attempts = 1;
  try {
    // The slash closes the prefix: "12/" matches the objects of build 12 but not those of build
    // 123.
    const std::size_t aborted = storage::abort_unfinished_uploads(
        location_of(s3_info), build_id + "/", recorded, once, services_.stop);
    if (aborted > 0) {
      logger().info("Aborted " + std::to_string(aborted) +
                    " unfinished multipart uploads of build " + build_id + ".");
    }
  } catch (const std::exception& error) {
    logger().warning("Failed to abort the unfinished multipart uploads of build " + build_id +
                     ": " + common::describe_error(error));
  }
}

UploaderResult UploadEngine::launch() { return from_data(services_.data->launch_upload(*token())); }

UploaderResult UploadEngine::register_build() {
  const R result = services_.data->register_upload(*token(), args_.game_id(), services_.nation_code,
                                                   args_.description());
  if (result != R::OK) return from_data(result);
  const RegisterUploadData& registered = *services_.data->register_upload_data();
  // Set before the local record is written. If that write fails, the stage fails, but run_stages
  // sees the id and reports the registered build as failed instead of leaving it open.
  build_id_ = registered.build_id;
  s3_info_ = registered.s3_info;
  previous_build_id_ = registered.previous_build_id;
  try {
    // This record lets a later run recognise the build as its own in check_continue; without it,
    // the unfinished build would be aborted instead of continued.
    records_->remember_build(args_.game_id(), source_, *build_id_);
  } catch (const std::exception& error) {
    const std::string line = "Failed to store the upload record: " + common::describe_error(error);
    logger().error(line);
    return fail(R::UPLOAD_SETUP_CREATE_TABLE_FAILED, line);
  }
  return R::OK;
}

storage::StorageLocation UploadEngine::location() const { return location_of(s3_info_); }

// Configured endpoints go first, chosen by environment; otherwise the endpoint follows from the
// build's region. In that case a missing region makes value() throw, so callers build the location
// inside a try block.
storage::StorageLocation UploadEngine::location_of(const RemoteStorageS3Info& s3_info) const {
  storage::StorageLocation location;
  location.endpoint = services_.storage_endpoints
                          ? services_.storage_endpoints->at(args_.env())
                          : storage::regional_endpoint(s3_info.region_name.value());
  location.bucket_name = s3_info.bucket_name;
  location.access_key = s3_info.access_key;
  location.secret_key = s3_info.secret_key;
  location.region_name = s3_info.region_name;
  location.ca_bundle = services_.storage_ca_bundle;
  location.connect_timeout_seconds = services_.storage_connect_timeout_seconds;
  location.stall_timeout_seconds = services_.storage_stall_timeout_seconds;
  return location;
}

// The files, gone on with from the records after a resumable result (every
// attempt of a request failed with a retryable error), at most the resume
// count times, with the storage's waits in between.
UploaderResult UploadEngine::upload_files() {
  storage::BuildTransfer transfer;
  try {
    transfer.location = location();
  } catch (const std::exception& error) {
    const std::string line = "Failed to set up the storage: " + common::describe_error(error);
    logger().error(line);
    return fail(R::UPLOAD_FILES_AND_PARTS_FAILED, line);
  }
  transfer.build_id = *build_id_;
  transfer.source = source_;
  // Files lie below "<build id>/", while the manifest sits beside that prefix as "<build
  // id>.manifest.json". abort_unfinished_uploads relies on the same prefix.
  transfer.key_prefix = *build_id_ + "/";
  transfer.files = files_;
  transfer.records = records_.get();
  transfer.continued = continued_;
  transfer.settings = services_.transfer;
  transfer.stop = services_.stop;
  const std::optional<storage::PreviousBuild> previous = previous_build(transfer.location);
  // A pointer into the local `previous`, which therefore has to stay in place through all passes
  // of the loop below.
  if (previous) transfer.previous = &*previous;
  const auto log_plan = [&](const storage::TransferPlan& plan) {
    if (!previous) return;
    std::string line =
        "Delta upload from build " + previous->build_id + ": " + std::to_string(plan.files_reused) +
        " files and " + std::to_string(plan.parts_reused) + " parts reused, " +
        std::to_string(plan.bytes_to_send) + " of " + std::to_string(plan.bytes) + " bytes to send";
    if (plan.files_stored > 0 || plan.bytes_stored > 0) {
      line += " (" + std::to_string(plan.bytes_stored) + " bytes stored by an earlier run)";
    }
    logger().info(line + ".");
  };
  logger().info("Uploading " + std::to_string(files_.size()) + " files into the storage...");
  // A negative count means no resume. With a count of 2 the loop makes at most three passes: after
  // the third, attempt 3 is greater than 2 and the failure is returned.
  const int resumes = std::max(0, args_.resume_count());
  for (int attempt = 1;; ++attempt) {
    // The display on the console (not with --json, whose standard output
    // holds the events) and the progress events.
    std::unique_ptr<UploadProgress> progress;
    std::unique_ptr<ProgressEvents> events;
    if (!args_.hide_progress() && !args_.json()) {
      progress = std::make_unique<UploadProgress>(stdout, platform::stdout_is_terminal(),
                                                  files_.size(), total_bytes_);
    }
    if (services_.events) {
      events = std::make_unique<ProgressEvents>(services_.events, files_.size(), total_bytes_);
    }
    // The callbacks of the last pass hold raw pointers to a display and an event object that no
    // longer exist, since both are made anew in each pass. The observer is emptied before new ones
    // are set.
    transfer.observer = {};
    transfer.observer.on_plan = log_plan;
    if (progress || events) {
      // Either pointer may be null, as the display and the events are switched on independently of
      // each other. Both objects outlive the upload call that uses them.
      transfer.observer.on_bytes = [p = progress.get(), e = events.get()](std::uint64_t n) {
        if (p) p->add_bytes(n);
        if (e) e->add_bytes(n);
      };
      transfer.observer.on_copied = [p = progress.get()](std::uint64_t n) {
        if (p) p->add_copied(n);
      };
      transfer.observer.on_file_done = [p = progress.get(),
                                        e = events.get()](const storage::SourceFile& file) {
        if (p) p->file_done(file.key, file.size);
        if (e) e->file_done();
      };
    }
    auto upload = storage::upload_build_files(transfer);
    // The display ends before the lines below are logged, so that they do not land in the middle
    // of it.
    if (progress) progress->finish();
    if (events) events->finish();
    // Kept only from a complete upload, since upload_manifest describes the build from this list.
    if (upload.result == R::OK) stored_ = std::move(upload.stored);
    if (upload.result == R::OK || upload.result == R::STOPPED) return upload.result;
    if (!is_resumable(upload.result) || attempt > resumes) {
      return fail(upload.result, upload.failure);
    }
    // Another run may have aborted the build in the meantime, and files must not be written into
    // it then. The storage's own result is still returned; the closed build is added to its
    // reason.
    if (!still_continuable()) {
      const std::string line =
          "The build " + *build_id_ + " is no longer open for writing; not going on.";
      logger().error(line);
      return fail(upload.result, upload.failure + "; " + line);
    }
    logger().warning("The upload ended with result " + to_string(upload.result) + "; going on (" +
                     std::to_string(attempt) + " of " + std::to_string(resumes) +
                     "): " + upload.failure);
    // False means that the stop came during the wait, so the run ends as stopped and not as
    // failed.
    if (!services_.transfer.retry.pause(attempt, services_.stop)) return R::STOPPED;
  }
}

// The manifest of the game's last finished build, which the platform named:
// read with the build's credentials, bounded and checked. Absent, with the
// reason in one INFO line, when there is none to use; the upload is then a
// full one.
std::optional<storage::PreviousBuild> UploadEngine::previous_build(
    const storage::StorageLocation& location) {
  // The helper returns nullopt, which each `return full(...)` converts to the absent result, so
  // the reason and the decision stay in one statement.
  const auto full = [](const std::string& why) {
    logger().info("Uploading in full: " + why + ".");
    return std::nullopt;
  };
  if (!services_.delta) return full("delta uploads are turned off (upload.delta in config.json)");
  if (!previous_build_id_) return full("the platform names no finished build of this game");
  const std::string& id = *previous_build_id_;
  // The id becomes part of a storage key below, so its form is checked first. This build's own id
  // is ruled out as well, because its manifest is written only after the files. Control characters
  // are escaped to keep the log line readable.
  if (!is_valid_build_id(id) || id == *build_id_) {
    return full("the platform names \"" + common::escape_control_characters(id) +
                "\" as the last finished build, which is no other build's id");
  }
  const std::string key = id + ".manifest.json";
  try {
    storage::StorageSession session(location, {services_.stop, nullptr});
    const storage::ManifestLimits limits;
    // The size bound applies while the object is fetched, and the same limits object then bounds
    // the reading of its text. An object that is not there comes back as an empty optional and
    // means a full upload.
    const auto text = storage::with_attempts(services_.transfer.retry, services_.stop, [&] {
      return session.get_object(key, limits.max_bytes);
    });
    if (!text)
      return full("the manifest " + key + " of the last finished build is not in the storage");
    storage::PreviousBuild previous{id, storage::read_manifest(*text, id, limits)};
    if (previous.manifest.format < 2) {
      return full("the manifest " + key + " is of format " +
                  std::to_string(previous.manifest.format) +
                  ", without the digests that a delta upload compares");
    }
    logger().info("Delta upload: copying what did not change from build " + id + " (" +
                  std::to_string(previous.manifest.files.size()) + " files in its manifest).");
    return previous;
  } catch (const storage::StorageStopped&) {
    // No line about a full upload is logged here: the transfer that follows gets the same stop
    // token.
    return std::nullopt;
  } catch (const std::exception& error) {
    // A manifest that cannot be read costs only the saving of a delta upload, not the upload
    // itself.
    return full("the manifest " + key + " cannot be read: " + common::describe_error(error));
  }
}

UploaderResult UploadEngine::upload_manifest() {
  // Built once, outside the attempts, so that each attempt sends the same text.
  const std::string manifest = storage::build_manifest(*build_id_, services_.transfer, stored_);
  const std::string key = *build_id_ + ".manifest.json";
  logger().info("Uploading the manifest " + key + "...");
  const auto refuse = [this](R result, const std::exception& error) {
    const std::string line = "Failed to upload the manifest: " + common::describe_error(error);
    logger().error(line);
    return fail(result, line);
  };
  try {
    storage::with_attempts(services_.transfer.retry, services_.stop, [&] {
      // Each attempt opens a session of its own. location() is called inside the try block, so a
      // failure to work it out is reported as a manifest failure too.
      storage::StorageSession session(location(), {services_.stop, nullptr});
      session.put_object(key, manifest);
    });
    return R::OK;
  } catch (const storage::StorageStopped&) {
    return R::STOPPED;
  } catch (const storage::StorageRequestError& error) {
    // A retryable error that gets this far has used up its attempts; one that is not retryable
    // could not be helped by more of them. The two results keep these cases apart for the caller.
    return refuse(error.retryable() ? R::GENERATE_AND_UPLOAD_MANIFEST_RETRY_COUNT_EXCEEDED
                                    : R::GENERATE_AND_UPLOAD_MANIFEST_CANNOT_RETRY_REQUEST,
                  error);
  } catch (const std::exception& error) {
    return refuse(R::GENERATE_AND_UPLOAD_MANIFEST_FAILED, error);
  }
}

// Reports the end: SUCCESS, or FAIL with the failing result.
// From here on the build is never written again (the records say so first),
// and what it left unfinished in the storage is aborted. A build that the
// platform no longer takes was ended elsewhere: by another run of the game
// that found it unfinished and aborted it, which this machine may have noted.
UploaderResult UploadEngine::finish(R outcome) {
  try {
    // The order matters if the process dies between the two calls: the records then say finished,
    // and the next run aborts the build if the platform still lists it, instead of writing into
    // one whose end may already be reported.
    records_->mark_finished(args_.game_id(), source_, *build_id_);
  } catch (const std::exception& error) {
    // The lock of the records keeps other runs out all the same.
    logger().warning("Failed to note the build's end in the upload records: " +
                     common::describe_error(error));
  }
  const R result = services_.data->finish_upload(*token(), *build_id_, args_.game_id(), outcome);
  // Done before the platform's answer is looked at, so that unfinished multipart uploads are
  // cleared whether the build was accepted, refused or not reached.
  abort_unfinished_uploads(*build_id_, s3_info_, records_->unfinished_uploads(*build_id_, source_));
  if (result == R::OK) return result;
  // A call that failed for another reason, such as the network, says nothing about the state of
  // the build and is reported with the data manager's own text.
  if (!services_.data->build_refused()) return from_data(result);
  std::optional<AbortNote> note;
  try {
    // A note exists only if the run that aborted the build shares this notes file; otherwise the
    // general explanation below is used.
    if (services_.abort_notes) note = AbortNotes(*services_.abort_notes).find(*build_id_);
  } catch (const std::exception& error) {
    logger().warning("Failed to read the notes of aborted builds: " +
                     common::describe_error(error));
  }
  const std::string why =
      "the platform no longer takes build " + *build_id_ +
      " (its finish was answered \"success\": false): " +
      (note ? describe_abort(*note)
            : std::string("it was ended elsewhere, as a run of game ") + args_.game_id() +
                  " does when it finds the build unfinished and aborts it");
  logger().error("Failed to finish the upload: " + why);
  // end() adds this to the cause when an earlier stage had already failed, as uploads do once
  // their build is aborted.
  aborted_elsewhere_ = why;
  return fail(result, why);
}

UploaderResult UploadEngine::clean_up() {
  if (!build_id_) return R::OK;
  try {
    records_->remove_build(*build_id_, source_);
    return R::OK;
  } catch (const std::exception& error) {
    const std::string line =
        "Failed to delete the upload records: " + common::describe_error(error);
    logger().error(line);
    return fail(R::CLEANUP_DELETE_UPLOAD_RECORDS_FAILED, line);
  }
}

void UploadEngine::log_studio_link() {
  const auto& meta = services_.data->product_meta();
  if (!meta || !build_id_) return;
  // The build is already finished at this point, so a link that cannot be made is a warning and
  // the run keeps its OK.
  try {
    summary_.studio_link =
        get_studio_new_build_url(args_.env(), services_.language_code, meta->group_id,
                                 meta->project_id, meta->product_no, build_id_);
    logger().info("The build is uploaded. Studio link: " + *summary_.studio_link);
  } catch (const std::exception& error) {
    logger().warning("Failed to make the studio link: " + common::describe_error(error));
  }
}

void UploadEngine::report_plan() {
  std::string line = "Dry run: the upload would send " + std::to_string(files_.size()) +
                     " files, " + std::to_string(total_bytes_) + " bytes";
  // At most one of the two entries holds an id, because check_continue returns right after setting
  // either. With both null, the upload would simply open a new build.
  if (plan_["continues_build"].is_string()) {
    line += ", going on with build " + plan_["continues_build"].get<std::string>();
  } else if (plan_["aborts_build"].is_string()) {
    line += " into a new build, after aborting build " + plan_["aborts_build"].get<std::string>();
  } else {
    line += " into a new build";
  }
  logger().info(line + "; nothing was launched, registered or stored.");
}

// Writes the closing log line and then the closing events: on a failure the error event first, and
// the result event last in each case, so that a reader can take it as the end of the run. Called
// by UploadEngine::end, and directly by run_upload_engine when no engine could close the run
// itself.
void end_engine_run(int result, std::string_view stage, const std::string& cause,
                    const RunResult& summary, EventSink* events) {
  logger().info(common::SPLITTER_LINE());
  const std::string ended = "ZEPRAUploaderCLICore ended with result " + std::to_string(result) +
                            " (" + result_name(result) + ")";
  if (result == 0) {
    logger().info(ended + ".");
  } else {
    // The command shows the engine's last word as its own closing line, so
    // that the console ends with one line naming the cause.
    std::optional<ConsoleSilence> silence;
    // The silence ends with this block, so it covers just the one line below.
    if (events && events->to_command()) silence.emplace();
    logger().error(ended + ": " + cause);
  }
  if (!events) return;
  if (result != 0) events->error(result, stage, cause);
  events->result(summary);
}

UploaderResult run_upload_engine(const UploaderCLIArgs& args) {
  // The command's channel, when it started this engine; else standard output
  // with --json.
  std::shared_ptr<EventSink> events;
  std::string channel_problem;
  try {
    // A channel that is named but cannot be used leaves `events` empty, so --json can still
    // provide the sink. The problem is kept as text and logged further down, after initialize()
    // has been given the log handlers.
    if (auto channel =
            platform::ChannelWriter::from_environment(std::string(EVENT_CHANNEL_VARIABLE))) {
      events = EventSink::to_channel(ENGINE_SOURCE, std::move(*channel));
    }
  } catch (const std::exception& error) {
    channel_problem = common::describe_error(error);
  }
  if (!events && args.json()) events = EventSink::to_stream(ENGINE_SOURCE, stdout);
  std::optional<core::ConsoleHandlers> console;
  if (!args.hide_logs()) {
    // With --json standard output holds the events alone.
    console =
        core::ConsoleHandlers{{make_console_log_handler(args.json() ? stderr : stdout), false}};
  }
  // Works with hidden logs too: the handler list then holds only the one that turns warnings into
  // events, so the reader of the events still gets them.
  if (events) {
    if (!console) console.emplace();
    console->push_back({std::make_shared<WarningEvents>(events), false});
    // Sent before the context is initialized, so that a failed start-up also shows as a start
    // followed by an error and a result.
    events->emit("start", {{"versions", {{"engine", common::get_version()}}},
                           {"environment", std::string(common::to_string(args.env()))},
                           {"game_id", args.game_id()},
                           {"dry_run", args.dry_run()}});
  }
  const auto started_at = std::chrono::steady_clock::now();
  UploaderExecutionContext::install_service_modes();
  const R started =
      UploaderExecutionContext::initialize(UploaderAppType::CLI_CORE, args, console).get();
  if (!channel_problem.empty()) {
    logger().warning("The event channel of the command cannot be used: " + channel_problem);
  }
  R result = R::UNEXPECTED_EXCEPTION;
  RunResult summary;
  // No engine exists yet that could fill a summary or close the run, so both are done here, under
  // the stage name "start_up".
  if (started != R::OK) {
    summary.result = to_int(started);
    summary.duration_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count();
    end_engine_run(
        to_int(started), "start_up",
        "start the engine: result " + std::string(name_of(started)) + " (the lines above say why)",
        summary, events.get());
    write_result_file(args, summary);
    return started;
  }
  try {
    // Declared before the services and the engine, hence destroyed after them: the watcher stays
    // on duty for as long as the engine can run.
    const StopOnInterrupt stop;
    UploadEngineServices services{.auth = UploaderExecutionContext::auth_manager(),
                                  .data = UploaderExecutionContext::upload_data_manager(),
                                  .records = UploaderExecutionContext::sqlite_pool(),
                                  .language_code = UploaderExecutionContext::language_code(),
                                  .nation_code = UploaderExecutionContext::nation_code(),
                                  .stop = stop.token(),
                                  .events = events,
                                  .abort_notes = default_abort_notes_path()};
    try {
      const auto& deployment = common::deployment_settings();
      services.storage_endpoints = deployment.storage;
      services.storage_ca_bundle = deployment.ca_bundle;
    } catch (const std::exception& error) {
      // Sign-in needs them first and reports the failure as its result.
      logger().warning("The deployment settings are not available: " +
                       common::describe_error(error));
    }
    // Without a local configuration the defaults of UploadEngineServices stay in force.
    if (const auto config = UploaderExecutionContext::local_config()) {
      services.transfer.part_size = config->upload().part_size;
      services.transfer.multipart_threshold = config->upload().multipart_threshold;
      services.transfer.concurrency = config->upload().concurrency;
      services.storage_connect_timeout_seconds = config->upload().connect_timeout_seconds;
      services.storage_stall_timeout_seconds = config->upload().stall_timeout_seconds;
      services.delta = config->upload().delta;
    }
    UploadEngine engine(args, std::move(services));
    // run() writes its own closing line and events. The handler below does so for exceptions from
    // the code around it, such as the gathering of the services.
    result = engine.run();
    summary = engine.summary();
  } catch (...) {
    const std::string error = common::describe_current_exception();
    logger().error("Unexpected error occurred: " + error);
    result = R::UNEXPECTED_EXCEPTION;
    summary.result = to_int(result);
    end_engine_run(to_int(result), "", "run the upload: " + error, summary, events.get());
  }
  // Written last, when the summary is complete, for a finished run as well as for one that ended
  // in the handler above.
  write_result_file(args, summary);
  return result;
}

int main_cli_core(int argc, char** argv) {
  common::init_process_args(argc, argv);
  common::start_library();
  // The run is handed to the parser as a callback that takes the parsed arguments and gives the
  // numeric result back as an int.
  return parse::upload_engine_cli_args(
      argc, argv, [](const UploaderCLIArgs& args) { return to_int(run_upload_engine(args)); });
}

}  // namespace zepra::uploader::cli
