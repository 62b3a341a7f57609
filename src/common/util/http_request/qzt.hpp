#pragma once

#include <string>

#include "common/data/http_request_info.hpp"
#include "common/data/qzt_info.hpp"
#include "common/data/zepra_env.hpp"
#include "common/util/execution/retry.hpp"

namespace zepra::common {

// Fetches the client policy of a policy group, client language and device
// nation from the environment's public API ("GET /qzt/v2/client/policy/total";
// `include_coverages` travels as "True" or "False"). The service answers with
// "res_code", "res_message" and "res_data". Returns (status, code, record): the
// code is absent after a status outside 200 to 299 or an unusable body; the
// record is absent when "res_data" is missing or empty, or is no map with the
// required members (logged at error level as "Failed to get QZT client policy:
// invalid response body format (<error>)"). Request failures and a "res_code"
// that is no number are thrown.
ServiceResult<QZTInfo> http_qzt_get_client_policy(ZEPRAEnv env, const std::string& policy_grp,
                                                  const std::string& client_lang,
                                                  const std::string& device_nation,
                                                  bool include_coverages = false);

namespace detail {
// The request contract, on the current deployment settings' public API origins.
HTTPRequestInfo HTTP_QZT_GET_CLIENT_POLICY_CONTRACT();
}  // namespace detail

}  // namespace zepra::common
