#pragma once

#include <string>
#include <string_view>

#include "common/data/http_request_info.hpp"
#include "common/data/masked_str.hpp"
#include "common/data/qzt_info.hpp"
#include "common/data/sign_in_info.hpp"
#include "common/data/zepra_env.hpp"
#include "common/data/zepra_token.hpp"
#include "common/util/execution/retry.hpp"

namespace zepra::common {

// The calls of the sign-in API (the environment's `S_ZEPRANET_EXTERNAL_ORIGIN_MAP`
// origin). Each makes one request and returns what it read; request failures
// are thrown to the retry executor. Client and service identifiers, the
// password and the tokens appear masked in every log line.

// Signs in with a provider's credentials ("POST /sign/v2.1/pc/signin").
// Fails with ValueError "Invalid provider info" before any request when
// `is_valid_provider_info` rejects `provider_info`. The record is absent when
// the answer has no usable value; an unreadable one is logged at error level
// as "Failed to sign in (PC): invalid response body format (<error>)".
ServiceResult<SignInInfo> http_pc_sign_in(ZEPRAEnv env, const MaskedStr& client_id,
                                          std::string_view service_id,
                                          const ProviderInfo& provider_info,
                                          const QZTInfo& qzt_info, const std::string& caller_id);

// Exchanges a refresh token for a new pair ("POST /sign/v2.0/pc/refresh"); the
// answer is read as a sign-in answer (action "refresh token (PC)").
ServiceResult<SignInInfo> http_pc_refresh_token(ZEPRAEnv env, const MaskedStr& client_id,
                                                std::string_view service_id,
                                                const ZEPRAUserRefreshToken& refresh_token,
                                                const QZTInfo& qzt_info,
                                                const std::string& caller_id);

// Ends the sign-in `transaction_id` ("POST /sign/v1.0/user/signout"). Returns
// (status, code); the answer's value is not read.
ServiceStatus http_user_sign_out(ZEPRAEnv env, const ZEPRAUserAccessToken& access_token,
                                 const std::string& transaction_id, SessionType session_type);

namespace detail {
// The request contracts, on the current deployment settings' sign-in origins.
HTTPRequestInfo HTTP_PC_SIGN_IN_CONTRACT();
HTTPRequestInfo HTTP_PC_REFRESH_TOKEN_CONTRACT();
HTTPRequestInfo HTTP_USER_SIGN_OUT_CONTRACT();
}  // namespace detail

}  // namespace zepra::common
