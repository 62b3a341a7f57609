#include "common/util/http_request/qzt.hpp"

#include "common/core/constants.hpp"
#include "common/log/logger.hpp"
#include "common/util/execution/answer_note.hpp"
#include "common/util/http_request/http_request.hpp"
#include "common/util/http_request/origin_maps.hpp"
#include "common/util/http_request/response_handler.hpp"
#include "common/util/json_value.hpp"
#include "common/util/text.hpp"

namespace zepra::common {

namespace detail {
// Each placeholder in braces must match a key of the param_map that http_qzt_get_client_policy
// passes. The contract is built anew per call, so it takes the origins from the settings at that
// moment.
HTTPRequestInfo HTTP_QZT_GET_CLIENT_POLICY_CONTRACT() {
  return HTTPRequestInfo({
      .method = "GET",
      .host = ZEPRANET_EXTERNAL_ORIGIN_MAP(),
      .path = "/qzt/v2/client/policy/total",
      .params = nlohmann::ordered_json{{"policy_grp", "{policy_grp}"},
                                       {"client_lang", "{client_lang}"},
                                       {"device_nation", "{device_nation}"},
                                       {"include_coverages", "{include_coverages}"}},
  });
}
}  // namespace detail

ServiceResult<QZTInfo> http_qzt_get_client_policy(ZEPRAEnv env, const std::string& policy_grp,
                                                  const std::string& client_lang,
                                                  const std::string& device_nation,
                                                  bool include_coverages) {
  const HTTPResponse response = make_http_request(
      detail::HTTP_QZT_GET_CLIENT_POLICY_CONTRACT(),
      {.env = env,
       .param_map = TokenValueMap{{"policy_grp", policy_grp},
                                  {"client_lang", client_lang},
                                  {"device_nation", device_nation},
                                  {"include_coverages", bool_text(include_coverages)}}});
  ZumbraResponse handled =
      handle_zumbra_api_response("get QZT client policy", response.status_code,
                                 response.text.value_or(""), "res_code", "res_message", "res_data");
  if (!handled.value) return {response.status_code, handled.code, std::nullopt};
  const Json value = handled.value->to_json();
  if (!json_truthy(value)) return {response.status_code, handled.code, std::nullopt};
  try {
    return {response.status_code, handled.code, QZTInfo::from_json(value)};
  } catch (const Error& error) {
    log::get_logger(UTIL_LOGGER_NAME)
        .error("Failed to get QZT client policy: invalid response body format (" +
               describe_error(error) + ")");
    add_to_answer_note("the answer is unreadable (" + describe_error(error) + ")");
    return {response.status_code, handled.code, std::nullopt};
  }
}

}  // namespace zepra::common
