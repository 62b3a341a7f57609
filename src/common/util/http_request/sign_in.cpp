#include "common/util/http_request/sign_in.hpp"

#include "common/core/constants.hpp"
#include "common/log/logger.hpp"
#include "common/util/execution/answer_note.hpp"
#include "common/util/http_request/http_request.hpp"
#include "common/util/http_request/origin_maps.hpp"
#include "common/util/http_request/response_handler.hpp"
#include "common/util/json_value.hpp"

namespace zepra::common {

namespace detail {

// provider_data and qzt_info stand for whole values: http_pc_sign_in passes a request value for
// each, where provider_cd gets plain text.
HTTPRequestInfo HTTP_PC_SIGN_IN_CONTRACT() {
  return HTTPRequestInfo({
      .method = "POST",
      .host = S_ZEPRANET_EXTERNAL_ORIGIN_MAP(),
      .path = "/sign/v2.1/pc/signin",
      .headers = nlohmann::ordered_json{{"Caller-ID", "{caller_id}"},
                                        {"Content-Type", "application/json"}},
      .body = nlohmann::ordered_json{{"client_id", "{client_id}"},
                                     {"service_id", "{service_id}"},
                                     {"provider_cd", "{provider_cd}"},
                                     {"provider_data", "{provider_data}"},
                                     {"qzt_info", "{qzt_info}"}},
  });
}

// Sends refresh_token where sign-in sends the two provider entries, and uses a different version
// in its path.
HTTPRequestInfo HTTP_PC_REFRESH_TOKEN_CONTRACT() {
  return HTTPRequestInfo({
      .method = "POST",
      .host = S_ZEPRANET_EXTERNAL_ORIGIN_MAP(),
      .path = "/sign/v2.0/pc/refresh",
      .headers = nlohmann::ordered_json{{"Caller-ID", "{caller_id}"},
                                        {"Content-Type", "application/json"}},
      .body = nlohmann::ordered_json{{"client_id", "{client_id}"},
                                     {"service_id", "{service_id}"},
                                     {"refresh_token", "{refresh_token}"},
                                     {"qzt_info", "{qzt_info}"}},
  });
}

// access_token sits inside a longer header text, so a token "abc" gives "Bearer abc"; the caller
// passes the token without the prefix.
HTTPRequestInfo HTTP_USER_SIGN_OUT_CONTRACT() {
  return HTTPRequestInfo({
      .method = "POST",
      .host = S_ZEPRANET_EXTERNAL_ORIGIN_MAP(),
      .path = "/sign/v1.0/user/signout",
      .headers = nlohmann::ordered_json{{"Authorization", "Bearer {access_token}"},
                                        {"transaction-id", "{transaction_id}"},
                                        {"Content-Type", "application/json"}},
      .body = nlohmann::ordered_json{{"session_type", "{session_type}"}},
  });
}

}  // namespace detail

namespace {

// Built on first use and kept for the rest of the run, so the returned reference stays valid. Both
// entries take the default MaskOptions.
const SensitiveKeys& token_keys() {
  static const SensitiveKeys keys = {{"access_token"}, {"refresh_token"}};
  return keys;
}

ServiceResult<SignInInfo> parse_pc_sign_in_info(std::string_view action_name,
                                                const HTTPResponse& response) {
  ZumbraResponse handled = handle_zumbra_api_code_message_value(
      action_name, response.status_code, response.text.value_or(""), token_keys());
  if (!handled.value) return {response.status_code, handled.code, std::nullopt};
  const Json value = handled.value->to_json();
  if (!json_truthy(value)) return {response.status_code, handled.code, std::nullopt};
  try {
    return {response.status_code, handled.code, SignInInfo::from_json(value)};
  } catch (const Error& error) {
    log::get_logger(UTIL_LOGGER_NAME)
        .error("Failed to " + std::string(action_name) + ": invalid response body format (" +
               describe_error(error) + ")");
    add_to_answer_note("the answer is unreadable (" + describe_error(error) + ")");
    return {response.status_code, handled.code, std::nullopt};
  }
}

}  // namespace

ServiceResult<SignInInfo> http_pc_sign_in(ZEPRAEnv env, const MaskedStr& client_id,
                                          std::string_view service_id,
                                          const ProviderInfo& provider_info,
                                          const QZTInfo& qzt_info, const std::string& caller_id) {
  // Has to stay ahead of the request, whose body map dereferences provider_data.
  if (!is_valid_provider_info(provider_info)) throw ValueError("Invalid provider info");
  // client_id is wrapped again with default MaskOptions, so its masking here does not depend on
  // the options the caller chose. service_id arrives as plain text and is wrapped so that it is
  // masked too.
  const HTTPResponse response = make_http_request(
      detail::HTTP_PC_SIGN_IN_CONTRACT(),
      {.env = env,
       .header_map = TokenValueMap{{"caller_id", caller_id}},
       .body_map = TokenValueMap{{"client_id", MaskedStr(client_id, MaskOptions{})},
                                 {"service_id", MaskedStr(std::string(service_id))},
                                 {"provider_cd", wire_text(provider_info.provider_cd)},
                                 {"provider_data", provider_info.provider_data->to_request_value()},
                                 {"qzt_info", RequestValue(qzt_info.to_json())}}});
  return parse_pc_sign_in_info("sign in (PC)", response);
}

ServiceResult<SignInInfo> http_pc_refresh_token(ZEPRAEnv env, const MaskedStr& client_id,
                                                std::string_view service_id,
                                                const ZEPRAUserRefreshToken& refresh_token,
                                                const QZTInfo& qzt_info,
                                                const std::string& caller_id) {
  // No provider check is needed, as the refresh token takes the place of the provider data. The
  // token is sent as a MaskedStr like the two identifiers.
  const HTTPResponse response = make_http_request(
      detail::HTTP_PC_REFRESH_TOKEN_CONTRACT(),
      {.env = env,
       .header_map = TokenValueMap{{"caller_id", caller_id}},
       .body_map = TokenValueMap{{"client_id", MaskedStr(client_id, MaskOptions{})},
                                 {"service_id", MaskedStr(std::string(service_id))},
                                 {"refresh_token", MaskedStr(refresh_token)},
                                 {"qzt_info", RequestValue(qzt_info.to_json())}}});
  return parse_pc_sign_in_info("refresh token (PC)", response);
}

ServiceStatus http_user_sign_out(ZEPRAEnv env, const ZEPRAUserAccessToken& access_token,
                                 const std::string& transaction_id, SessionType session_type) {
  const HTTPResponse response =
      make_http_request(detail::HTTP_USER_SIGN_OUT_CONTRACT(),
                        {.env = env,
                         .header_map = TokenValueMap{{"access_token", MaskedStr(access_token)},
                                                     {"transaction_id", transaction_id}},
                         .body_map = TokenValueMap{{"session_type", to_string(session_type)}}});
  // The message is dropped here; for a code other than 0 the handler has already logged it. The
  // code is absent after a failed status, so callers must not take an absent code for 0.
  auto [code, message] =
      handle_zumbra_api_code_message("sign out", response.status_code, response.text.value_or(""));
  return {response.status_code, code};
}

}  // namespace zepra::common
