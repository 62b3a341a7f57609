/*
 * Runs the service calls of one build upload and keeps what their answers bring for the calls that
 * follow. The group id from get_product_meta feeds launch_upload, whose access key feeds
 * register_upload, whose build id is stored for a later check or abort; finish_upload takes its
 * build id from the caller. Operations that need a stored value check it first, then hand a
 * function, an argument tuple and a RetryOptions to the retry executor and store or log by its
 * result. Failures leave their cause in last_failure_, and the abort and the finish also set
 * build_refused_.
 */
#include "uploader/core/upload_data_manager.hpp"

#include <tuple>
#include <utility>

#include "common/log/logger.hpp"
#include "uploader/core/constants.hpp"
#include "uploader/util/request/build_upload_calls.hpp"
#include "uploader/util/request/product_calls.hpp"

namespace zepra::uploader {
namespace {

using R = UploaderResult;

common::log::Logger& logger() { return common::log::get_logger(UPLOADER_LOGGER_NAME); }

std::string result_text(UploaderResult result) { return to_string(result); }

// "result is <n>: <cause>" (without the cause when there is none).
std::string result_and_cause(UploaderResult result, const std::string& cause) {
  return "result is " + result_text(result) + (cause.empty() ? "" : ": " + cause);
}

}  // namespace

// The designated initializers must keep the order in which RetryOptions declares its members, here
// and in the calls below. The 401 entry and result_token_expired name the same result, so an
// expired token reads the same by either route.
common::RetryOptions<UploaderResult, bool> finish_upload_retry_options(int max_retry_count) {
  return common::RetryOptions<UploaderResult, bool>{
      .max_retry_count = max_retry_count,
      .result_ok = R::OK,
      .result_error = R::FINISH_UPLOAD_FAILED,
      .result_if_exceeded = R::FINISH_UPLOAD_RETRY_COUNT_EXCEEDED,
      .result_cannot_retry = R::FINISH_UPLOAD_CANNOT_RETRY_REQUEST,
      .result_token_expired = R::FINISH_UPLOAD_TOKEN_EXPIRED,
      .http_status_code_fail_map = {{401, R::FINISH_UPLOAD_TOKEN_EXPIRED}},
      .zumbra_code_fail_map = {{4957, R::FINISH_UPLOAD_GROUP_MIGRATION_ALREADY_IN_PROGRESS},
                               {4958, R::FINISH_UPLOAD_PROJECT_MIGRATION_ALREADY_IN_PROGRESS}},
      .value_checker_callback = [](int, std::optional<std::int64_t>,
                                   const std::optional<bool>& success) {
        // A missing flag counts like false, so an answer without it is not taken as success; the
        // other calls only ask that a value is present.
        return success.value_or(false);
      }};
}

// Overwrites the cause, and a later success does not clear it: after a failed launch and a good
// second one, last_failure() still returns the old text. Read it only after a result that reports
// a failure.
void UploadDataManager::failed_because(std::string cause) { last_failure_ = std::move(cause); }

// An access key given here lets register_upload run without launch_upload, and a build id given
// here is what the continue-check sends and the abort prefers.
UploadDataManager::UploadDataManager(common::ZEPRAEnv env, std::string caller_id,
                                     int api_max_retry_count, std::optional<std::string> build_id,
                                     std::optional<common::MaskedStr> access_key,
                                     common::RetryTiming timing)
    : env_(env),
      caller_id_(std::move(caller_id)),
      api_max_retry_count_(api_max_retry_count),
      build_id_(std::move(build_id)),
      access_key_(std::move(access_key)),
      timing_(std::move(timing)) {}

UploaderResult UploadDataManager::get_product_meta(const std::string& game_id,
                                                   const common::ZEPRAUserAccessToken& access_token,
                                                   const std::string& language_code,
                                                   const std::string& nation_code) {
  logger().info("Getting product meta for `" + game_id + "`...");
  const auto [result, value] = common::call_zumbra_api_with_retry(
      "http_get_product_meta", http_get_product_meta,
      std::make_tuple(env_, game_id, caller_id_, access_token, language_code, nation_code),
      common::RetryOptions<UploaderResult, ProductMeta>{
          .max_retry_count = api_max_retry_count_,
          .result_ok = R::OK,
          .result_error = R::GET_PRODUCT_META_FAILED,
          .result_if_exceeded = R::GET_PRODUCT_META_RETRY_COUNT_EXCEEDED,
          .result_cannot_retry = R::GET_PRODUCT_META_CANNOT_RETRY_REQUEST,
          .http_status_code_fail_map = {{401, R::GET_PRODUCT_META_TOKEN_EXPIRED}},
          .value_checker_callback = common::value_present<ProductMeta>},
      timing_);
  if (result == R::OK) {
    logger().info("Successfully get product meta.");
    // Stored on success only, so a failed refresh keeps the metadata of an earlier call, and
    // launch_upload can still use its group id.
    product_meta_ = value;
  } else {
    failed_because(common::last_retry_failure());
    logger().warning("Failed to get product meta: " + result_and_cause(result, last_failure_));
  }
  return result;
}

UploaderResult UploadDataManager::launch_upload(const common::ZEPRAUserAccessToken& access_token) {
  logger().info("Launching new upload...");
  // The empty optional is tested first, so the group id is read only when metadata exists. Both
  // cases give the same result, which tells the caller that get_product_meta has to succeed before
  // this call.
  if (!product_meta_ || product_meta_->group_id.empty()) {
    failed_because("the product metadata holds no group id");
    logger().warning("Failed to launch upload: invalid group ID.");
    return R::LAUNCH_UPLOAD_INVALID_GROUP_ID;
  }
  const auto [result, value] = common::call_zumbra_api_with_retry(
      "http_launch_upload", http_launch_upload,
      std::make_tuple(env_, product_meta_->group_id, access_token, caller_id_),
      common::RetryOptions<UploaderResult, LaunchUploadData>{
          .max_retry_count = api_max_retry_count_,
          .result_ok = R::OK,
          .result_error = R::LAUNCH_UPLOAD_FAILED,
          .result_if_exceeded = R::LAUNCH_UPLOAD_RETRY_COUNT_EXCEEDED,
          .result_cannot_retry = R::LAUNCH_UPLOAD_CANNOT_RETRY_REQUEST,
          .http_status_code_fail_map = {{401, R::LAUNCH_UPLOAD_TOKEN_EXPIRED}},
          .value_checker_callback = common::value_present<LaunchUploadData>},
      timing_);
  if (result == R::OK) {
    logger().info("Successfully launch new upload.");
    // The unchecked access to value relies on value_present above, which accepts an answer only
    // with a value. A key given at construction is replaced.
    access_key_ = value->access_key;
  } else {
    failed_because(common::last_retry_failure());
    logger().warning("Failed to launch upload: " + result_and_cause(result, last_failure_));
  }
  return result;
}

// Sorts the answers four ways: a record to continue, a denied build that may still bring a record,
// nothing to continue, and real failures. Only the second and the last touch last_failure_.
UploaderResult UploadDataManager::check_if_continuable_upload_exists(
    const common::ZEPRAUserAccessToken& access_token, const std::string& game_id) {
  logger().info("Check if continuable previous upload exists for `" + game_id + "`...");
  const auto [result, value] = common::call_zumbra_api_with_retry(
      "http_check_build_continue_upload", http_check_build_continue_upload,
      std::make_tuple(env_, caller_id_, access_token, game_id, build_id_),
      common::RetryOptions<UploaderResult, ContinueUploadData>{
          .max_retry_count = api_max_retry_count_,
          .result_ok = R::OK,
          .result_error = R::CHECK_BUILD_CONTINUE_UPLOAD_FAILED,
          .result_if_exceeded = R::CHECK_BUILD_CONTINUE_UPLOAD_RETRY_COUNT_EXCEEDED,
          .result_cannot_retry = R::CHECK_BUILD_CONTINUE_UPLOAD_CANNOT_RETRY_REQUEST,
          .http_status_code_fail_map = {{401, R::CHECK_BUILD_CONTINUE_UPLOAD_TOKEN_EXPIRED}},
          .zumbra_code_fail_map =
              {{1000, R::CHECK_BUILD_CONTINUE_UPLOAD_GAME_BUILD_NOT_FOUND},
               {1003, R::CHECK_BUILD_CONTINUE_UPLOAD_GAME_BUILD_ACCESS_DENIED},
               {1005, R::CHECK_BUILD_CONTINUE_UPLOAD_NO_BUILD_FOR_CONTINUE},
               {4701, R::CHECK_BUILD_CONTINUE_UPLOAD_READ_WRITE_ACCESS_DENIED},
               {4957, R::CHECK_BUILD_CONTINUE_UPLOAD_GROUP_MIGRATION_ALREADY_IN_PROGRESS},
               {4958, R::CHECK_BUILD_CONTINUE_UPLOAD_PROJECT_MIGRATION_ALREADY_IN_PROGRESS}},
          .value_checker_callback = common::value_present<ContinueUploadData>},
      timing_);
  if (result == R::OK) {
    logger().info("Successfully get previous upload data.");
    continue_upload_data_ = value;
  } else if (result == R::CHECK_BUILD_CONTINUE_UPLOAD_GAME_BUILD_ACCESS_DENIED) {
    failed_because(common::last_retry_failure());
    logger().warning("Access denied for previous upload: " + last_failure_);
    // Stored even when empty, which then clears an earlier record. When the answer does bring one,
    // its build id can serve abort_previous_upload.
    continue_upload_data_ = value;
  } else if (result == R::CHECK_BUILD_CONTINUE_UPLOAD_NO_BUILD_FOR_CONTINUE) {
    // An expected answer, so it is logged as information, and neither last_failure_ nor an earlier
    // continue record changes.
    logger().info("No previous upload to continue.");
  } else {
    failed_because(common::last_retry_failure());
    logger().warning("Failed to get previous upload data: " +
                     result_and_cause(result, last_failure_));
  }
  return result;
}

UploaderResult UploadDataManager::abort_previous_upload(
    const common::ZEPRAUserAccessToken& access_token, const std::string& game_id) {
  logger().info("Aborting previous upload for `" + game_id + "`...");
  // The build given at construction, else the one the continue-check found; a
  // manager that knows neither has nothing to report.
  std::optional<std::string> build_id = build_id_;
  if (!build_id && continue_upload_data_) build_id = continue_upload_data_->build_id;
  if (!build_id) {
    // This path returns before build_refused_ is assigned, so the flag still describes the last
    // finish request that was made.
    const R result = R::FINISH_UPLOAD_FAILED;
    failed_because("no build id to abort");
    logger().warning("Failed to abort previous upload: no build ID to abort; result is " +
                     result_text(result));
    return result;
  }
  // The error code is wrapped in std::optional by hand because make_tuple keeps the type it is
  // given, and finish_upload passes the same argument as an optional.
  const auto [result, value] = common::call_zumbra_api_with_retry(
      "http_finish_upload", http_finish_upload,
      std::make_tuple(env_, *build_id, access_token, UploadStatus::FAIL, game_id, caller_id_,
                      std::optional<UploaderResult>(R::ABORTED), false),
      finish_upload_retry_options(api_max_retry_count_), timing_);
  // Comparing an optional<bool> with false is true only when it holds false. An explicit refusal
  // therefore sets the flag, while the same result with an empty value leaves it false.
  build_refused_ = result == R::FINISH_UPLOAD_CANNOT_RETRY_REQUEST && value == false;
  if (result == R::OK) {
    logger().info("Successfully aborted previous upload.");
    // Both sources of the build id go together; clearing only one could let the next abort report
    // the same build again through the other. The access key and the registration record stay.
    build_id_.reset();
    continue_upload_data_.reset();
  } else {
    failed_because(common::last_retry_failure());
    logger().warning("Failed to abort previous upload: " + result_and_cause(result, last_failure_));
  }
  return result;
}

UploaderResult UploadDataManager::register_upload(const common::ZEPRAUserAccessToken& access_token,
                                                  const std::string& game_id,
                                                  const std::string& region,
                                                  const std::string& description) {
  logger().info("Registering the new build...");
  if (!access_key_) {
    const R result = R::REGISTER_UPLOAD_FAILED;
    failed_because("no upload access key");
    logger().warning("Failed to register build: no upload access key; result is " +
                     result_text(result));
    return result;
  }
  const auto [result, value] = common::call_zumbra_api_with_retry(
      "http_register_upload", http_register_upload,
      std::make_tuple(env_, game_id, access_token, *access_key_, region, caller_id_, description),
      common::RetryOptions<UploaderResult, RegisterUploadData>{
          .max_retry_count = api_max_retry_count_,
          .result_ok = R::OK,
          .result_error = R::REGISTER_UPLOAD_FAILED,
          .result_if_exceeded = R::REGISTER_UPLOAD_RETRY_COUNT_EXCEEDED,
          .result_cannot_retry = R::REGISTER_UPLOAD_CANNOT_RETRY_REQUEST,
          .http_status_code_fail_map = {{401, R::REGISTER_UPLOAD_TOKEN_EXPIRED}},
          .zumbra_code_fail_map = {{4957, R::REGISTER_UPLOAD_GROUP_MIGRATION_ALREADY_IN_PROGRESS},
                                   {4958,
                                    R::REGISTER_UPLOAD_PROJECT_MIGRATION_ALREADY_IN_PROGRESS}},
          .value_checker_callback = common::value_present<RegisterUploadData>},
      timing_);
  // Leaves before value is dereferenced below, and keeps an earlier build id and registration
  // record as they were.
  if (result != R::OK) {
    failed_because(common::last_retry_failure());
    logger().warning("Failed to register build: " + result_and_cause(result, last_failure_));
    return result;
  }
  logger().info("Registered build " + value->build_id + " (version " +
                std::to_string(value->build_version) + ").");
  // The new id replaces one given at construction or registered before, so a later continue-check
  // or abort is about this build.
  build_id_ = value->build_id;
  register_upload_data_ = value;
  return result;
}

// Works on the build id it is given, not on build_id_, and unlike abort_previous_upload it clears
// nothing on success. The returned result tells how the report went, not how the upload did:
// outcome ABORTED can return OK.
UploaderResult UploadDataManager::finish_upload(const common::ZEPRAUserAccessToken& access_token,
                                                const std::string& build_id,
                                                const std::string& game_id,
                                                UploaderResult outcome) {
  const UploadStatus status = outcome == R::OK ? UploadStatus::SUCCESS : UploadStatus::FAIL;
  // Stays empty for a successful upload. For example, outcome ABORTED sends FAIL with ABORTED, and
  // OK sends SUCCESS with no error code.
  std::optional<UploaderResult> error_code;
  if (outcome != R::OK) error_code = outcome;
  logger().info("Finishing the upload of build " + build_id + " as " +
                std::string(to_string(status)) + "...");
  const auto [result, value] = common::call_zumbra_api_with_retry(
      "http_finish_upload", http_finish_upload,
      std::make_tuple(env_, build_id, access_token, status, game_id, caller_id_, error_code, false),
      finish_upload_retry_options(api_max_retry_count_), timing_);
  // Assigned after each finish request, so a refusal noted for an earlier build is cleared by the
  // next report that is not refused.
  build_refused_ = result == R::FINISH_UPLOAD_CANNOT_RETRY_REQUEST && value == false;
  if (result != R::OK) {
    failed_because(common::last_retry_failure());
    logger().warning("Failed to finish upload: " + result_and_cause(result, last_failure_));
  }
  return result;
}

}  // namespace zepra::uploader
