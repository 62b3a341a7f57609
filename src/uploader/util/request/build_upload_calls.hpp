#pragma once

#include <optional>
#include <string>

#include "common/data/http_request_info.hpp"
#include "common/data/masked_str.hpp"
#include "common/data/request_value.hpp"
#include "common/data/zepra_env.hpp"
#include "common/data/zepra_token.hpp"
#include "common/util/execution/retry.hpp"
#include "uploader/core/uploader_result.hpp"
#include "uploader/data/upload_data.hpp"

namespace zepra::uploader {

// The calls of the studio service that make a build upload: launch, register,
// continue-check and finish. Each makes exactly one request and gives
// (HTTP status, platform response code or absent, record or absent); the
// record is built from the answer's "value" whenever that is a map, whatever
// the code. Transport and template failures, key generation failures and a
// response code that is not a number are thrown (the retry executor catches
// them). A value that is a map but cannot be read gives an absent record after
// one ERROR line on the uploader logger, "Failed to <action>: invalid response
// body format (<error>)".
//
// Register and continue-check send a fresh RSA-2048 public key as
// "trivial_req" on every call; the service answers with an AES key K
// encrypted under it ("trivial_ack") and the storage credentials encrypted
// under K ("registry_info", hex). Neither K nor the decrypted text is logged,
// and their buffers are wiped after use.

// The request contracts, on the public API origins of the deployment settings
// in use (built once per settings object). Headers, in order: "Caller-ID",
// "Content-Type": "application/json", "Authorization": "Bearer ...",
// "x-api-version".
const common::HTTPRequestInfo& LAUNCH_UPLOAD_CONTRACT();
const common::HTTPRequestInfo& REGISTER_UPLOAD_CONTRACT();
const common::HTTPRequestInfo& CHECK_BUILD_CONTINUE_UPLOAD_CONTRACT();
const common::HTTPRequestInfo& FINISH_UPLOAD_CONTRACT();

// GET "/studio/v1/games/builds/launch?team_id=<team_id>". The answer's
// "access_key" is masked in the response log as well.
common::ServiceResult<LaunchUploadData> http_launch_upload(
    common::ZEPRAEnv env, const std::string& team_id,
    const common::ZEPRAUserAccessToken& access_token, const std::string& caller_id);

// RSA key pairs for the key exchanges of register and continue-check, made
// in the background from construction on, so that a run does not wait for
// them when it gets there (each takes about 0.1 s). Each pair is used for
// one exchange only; an exchange that finds none ready makes its own. The
// destructor waits for the pairs still being made and drops those not used,
// so that none outlives the run. One at a time per process.
class ExchangeKeyPairs {
 public:
  explicit ExchangeKeyPairs(std::size_t count);
  ~ExchangeKeyPairs();
  ExchangeKeyPairs(const ExchangeKeyPairs&) = delete;
  ExchangeKeyPairs& operator=(const ExchangeKeyPairs&) = delete;
};

// POST "/studio/v1/games/<game_id>/builds".
common::ServiceResult<RegisterUploadData> http_register_upload(
    common::ZEPRAEnv env, const std::string& game_id,
    const common::ZEPRAUserAccessToken& access_token, const common::MaskedStr& access_key,
    const std::string& region, const std::string& caller_id,
    const std::string& build_description = "");

// POST "/studio/v1/builds/continue-upload"; an absent `build_id` is sent as
// null. A value whose "detail" is missing or null gives a record with the
// build id and status only.
common::ServiceResult<ContinueUploadData> http_check_build_continue_upload(
    common::ZEPRAEnv env, const std::string& caller_id,
    const common::ZEPRAUserAccessToken& access_token, const std::string& game_id,
    const std::optional<std::string>& build_id = std::nullopt);

// PUT "/studio/v1/upload/game/<build_id>". Gives the answer's "success" flag,
// false when it cannot be read. Status FAIL without an error code throws
// ValueError "error_code must be provided when status is FAIL." before any
// request.
common::ServiceResult<bool> http_finish_upload(
    common::ZEPRAEnv env, const std::string& build_id,
    const common::ZEPRAUserAccessToken& access_token, UploadStatus status,
    const std::string& game_id, const std::string& caller_id,
    std::optional<UploaderResult> error_code = std::nullopt, bool drm_auto_apply = false);

// Decrypts the storage credentials of a register value or a continue-check
// "detail" map with the call's private key: "trivial_ack" (a masked text,
// RSAES-PKCS1-v1_5, Base64) gives K, whose first 16 characters are the
// initialisation vector; "registry_info" (a masked text, hex, AES-CBC under K)
// gives a JSON text with "bucket_name", "access_key", "secret_key" and
// "region_name". Throws when anything cannot be read (ValueError, TypeError or
// KeyError naming what).
RemoteStorageS3Info decrypt_remote_storage_s3_info(const common::RequestValue::Map& value,
                                                   const common::MaskedStr& private_key);

}  // namespace zepra::uploader
