#pragma once

#include <optional>
#include <string>

#include "common/data/masked_str.hpp"
#include "common/data/zepra_env.hpp"
#include "common/data/zepra_token.hpp"
#include "common/util/execution/retry.hpp"
#include "uploader/core/uploader_result.hpp"
#include "uploader/data/product_meta.hpp"
#include "uploader/data/upload_data.hpp"

namespace zepra::uploader {

// The retry settings of a finish call (`http_finish_upload`), shared by the
// abort of a previous upload and the report of the upload's end: 401 is an
// expired token, 4957/4958 a migration in progress, and an answer counts only
// when its "success" is true.
common::RetryOptions<UploaderResult, bool> finish_upload_retry_options(int max_retry_count);

// What the uploader learns from the platform about the current upload: the
// product metadata, the upload access key, the build id and a previous
// unfinished upload. Each operation runs one service call through the retry
// executor, keeps what a successful answer brought, logs one line about the
// outcome on the uploader logger (a failure with its cause, `last_failure`)
// and gives one result; none throws. The
// access token is passed on every call and never stored.
//
// Not meant for concurrent calls (no lock).
class UploadDataManager {
 public:
  // `api_max_retry_count` is the number of attempts of every call; `timing`
  // is how the retry executor waits between them.
  UploadDataManager(common::ZEPRAEnv env, std::string caller_id, int api_max_retry_count,
                    std::optional<std::string> build_id = std::nullopt,
                    std::optional<common::MaskedStr> access_key = std::nullopt,
                    common::RetryTiming timing = common::default_retry_timing());

  // Reads the game's product metadata; OK stores it. 401 gives
  // GET_PRODUCT_META_TOKEN_EXPIRED; a value that lacks a key
  // GET_PRODUCT_META_FAILED.
  UploaderResult get_product_meta(const std::string& game_id,
                                  const common::ZEPRAUserAccessToken& access_token,
                                  const std::string& language_code, const std::string& nation_code);

  // Obtains the upload access key of the product's group; OK stores it.
  // Without product metadata (or with an empty group id) gives
  // LAUNCH_UPLOAD_INVALID_GROUP_ID and makes no request.
  UploaderResult launch_upload(const common::ZEPRAUserAccessToken& access_token);

  // Asks whether an unfinished upload of `game_id` (the stored build id, when
  // there is one) can be continued. OK stores the answer's record;
  // CHECK_BUILD_CONTINUE_UPLOAD_GAME_BUILD_ACCESS_DENIED stores what that
  // answer brought (possibly nothing); CHECK_BUILD_CONTINUE_UPLOAD_NO_BUILD_FOR_CONTINUE
  // is the ordinary answer when there is nothing to continue.
  UploaderResult check_if_continuable_upload_exists(
      const common::ZEPRAUserAccessToken& access_token, const std::string& game_id);

  // Reports the previous build as failed (status FAIL, error code ABORTED,
  // drm_auto_apply false). The build is the stored build id, else the build id
  // of the stored continue-check record; with neither no request is made and
  // the result is FINISH_UPLOAD_FAILED. OK clears the build id and the
  // continue-check record.
  UploaderResult abort_previous_upload(const common::ZEPRAUserAccessToken& access_token,
                                       const std::string& game_id);

  // Registers a new build of `game_id` with the upload access key of
  // `launch_upload` and the build's `description`; `region` is the nation
  // code of the run. OK stores the answer (build id, version, storage) and
  // the build id. 401 gives REGISTER_UPLOAD_TOKEN_EXPIRED, 4957/4958 a
  // migration in progress. Without an access key gives REGISTER_UPLOAD_FAILED
  // and makes no request.
  UploaderResult register_upload(const common::ZEPRAUserAccessToken& access_token,
                                 const std::string& game_id, const std::string& region,
                                 const std::string& description);

  // Reports the end of the upload of `build_id`: SUCCESS when `outcome` is
  // OK, else FAIL with `outcome` as the error code (drm_auto_apply false).
  UploaderResult finish_upload(const common::ZEPRAUserAccessToken& access_token,
                               const std::string& build_id, const std::string& game_id,
                               UploaderResult outcome);

  common::ZEPRAEnv env() const noexcept { return env_; }
  const std::string& caller_id() const noexcept { return caller_id_; }
  int api_max_retry_count() const noexcept { return api_max_retry_count_; }
  const std::optional<std::string>& build_id() const noexcept { return build_id_; }
  const std::optional<common::MaskedStr>& access_key() const noexcept { return access_key_; }
  const std::optional<ProductMeta>& product_meta() const noexcept { return product_meta_; }
  const std::optional<ContinueUploadData>& continue_upload_data() const noexcept {
    return continue_upload_data_;
  }
  const std::optional<RegisterUploadData>& register_upload_data() const noexcept {
    return register_upload_data_;
  }
  // Why the last operation that failed did: the retry executor's cause (HTTP
  // status and the server's message, the platform's code and message, the
  // error raised) or the manager's own reason; "" before any failure.
  const std::string& last_failure() const noexcept { return last_failure_; }
  // Whether the last finish (or abort) was answered "success": false: the
  // platform no longer takes that build, which is no longer in progress.
  bool build_refused() const noexcept { return build_refused_; }

 private:
  void failed_because(std::string cause);

  common::ZEPRAEnv env_;
  std::string caller_id_;
  int api_max_retry_count_;
  std::optional<std::string> build_id_;
  std::optional<common::MaskedStr> access_key_;
  std::optional<ProductMeta> product_meta_;
  std::optional<ContinueUploadData> continue_upload_data_;
  std::optional<RegisterUploadData> register_upload_data_;
  common::RetryTiming timing_;
  std::string last_failure_;
  bool build_refused_ = false;
};

}  // namespace zepra::uploader
