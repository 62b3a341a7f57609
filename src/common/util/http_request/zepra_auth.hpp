#pragma once

#include <string>
#include <string_view>

#include "common/data/masked_str.hpp"
#include "common/data/qzt_info.hpp"
#include "common/data/sign_in_info.hpp"
#include "common/data/zepra_env.hpp"
#include "common/data/zepra_token.hpp"
#include "common/util/execution/retry.hpp"

namespace zepra::common {

// The launcher and web clients of the sign-in API. They take their client
// identifiers (and the launcher's password key) from the `sign_in` section of
// the deployment settings; an environment without it fails with
// DeploymentSettingsError naming the settings file and the item, before any
// request.

inline constexpr std::string_view SERVICE_ID_LAUNCHER = "Launcher";
inline constexpr std::string_view SERVICE_ID_WEB = "Portal Web";

// Signs in with (KV, user id and password). The password travels as the
// upper-case hex of its CP949 bytes encrypted with AES-128-ECB under the
// environment's launcher password key; a password CP949 cannot encode fails
// with ValueError before any request.
ServiceResult<SignInInfo> http_pc_sign_in_launcher(ZEPRAEnv env, const std::string& user_id,
                                                   const MaskedStr& password,
                                                   const QZTInfo& qzt_info,
                                                   const std::string& caller_id);
ServiceResult<SignInInfo> http_pc_refresh_token_launcher(ZEPRAEnv env,
                                                         const ZEPRAUserRefreshToken& refresh_token,
                                                         const QZTInfo& qzt_info,
                                                         const std::string& caller_id);

// Signs in with (KV, user id and password); the password travels unchanged.
ServiceResult<SignInInfo> http_pc_sign_in_web(ZEPRAEnv env, const std::string& user_id,
                                              const MaskedStr& password, const QZTInfo& qzt_info,
                                              const std::string& caller_id);
ServiceResult<SignInInfo> http_pc_refresh_token_web(ZEPRAEnv env,
                                                    const ZEPRAUserRefreshToken& refresh_token,
                                                    const QZTInfo& qzt_info,
                                                    const std::string& caller_id);

// The launcher's form of a password: upper-case hex of AES-128-ECB over its
// CP949 bytes under `key_hex` (32 hex digits).
MaskedStr launcher_password_form(const MaskedStr& password, const MaskedStr& key_hex);

}  // namespace zepra::common
