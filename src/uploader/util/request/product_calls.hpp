#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "common/data/http_request_info.hpp"
#include "common/data/zepra_env.hpp"
#include "common/data/zepra_token.hpp"
#include "common/util/execution/retry.hpp"
#include "uploader/data/product_meta.hpp"

namespace zepra::uploader {

// Contracts: product metadata (studio service, public API), latest version
// (version-distribution service, public API, a form body) and the exception
// file list (download CDN). Built once per deployment settings object.
const common::HTTPRequestInfo& GET_PRODUCT_META_CONTRACT();
const common::HTTPRequestInfo& GET_LAST_VERSION_CONTRACT();
const common::HTTPRequestInfo& GET_EXCEPTION_FILELIST_CONTRACT();

// GET "/studio/v1/products/meta". An absent, null or empty value gives an
// absent record; a value of another kind gives an absent record after ERROR
// "Failed to get product meta: invalid response body format (<error>)" on the
// uploader logger. A map that lacks one of the thirteen keys throws
// (`ProductMeta::from_json`).
common::ServiceResult<ProductMeta> http_get_product_meta(
    common::ZEPRAEnv env, const std::string& game_id, const std::string& caller_id,
    const common::ZEPRAUserAccessToken& access_token, const std::string& language_cd,
    const std::string& nation_cd);

// (found, new game, the answer's value).
using LastVersionResult = std::tuple<bool, bool, std::optional<nlohmann::ordered_json>>;

// POST "/plmx/apiv1/get_last_version" with "service_code=<game_id>". Result 0
// with a value: (true, false, value); 19005: (false, true, absent), the game
// was never released; anything else (false, false, absent). Logs on the root
// logger. A "result" that is no integer throws.
LastVersionResult http_get_last_version(common::ZEPRAEnv env, const std::string& game_id,
                                        const std::string& caller_id);

// GET "/config/exception_filelist.json" on the download CDN: the parsed JSON,
// or absent (status not 2xx, body not JSON). Logs on the root logger.
std::optional<nlohmann::ordered_json> http_get_exception_filelist(common::ZEPRAEnv env);

// "<studio origin>/<language_code>/<group_id>/projects/<project_id>/products/
// <product_no>/build[/<build_id>]", nothing escaped; the studio origin of `env`,
// or `DEFAULT_STUDIO_ORIGIN` when the map lacks it.
std::string get_studio_new_build_url(common::ZEPRAEnv env, const std::string& language_code,
                                     const std::string& group_id, const std::string& project_id,
                                     std::int64_t product_no,
                                     const std::optional<std::string>& build_id = std::nullopt);

}  // namespace zepra::uploader
