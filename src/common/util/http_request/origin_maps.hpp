#pragma once

#include "common/data/http_request_info.hpp"

namespace zepra::common {

// The origin maps of the platform's services, one https origin per
// environment, taken from the deployment settings (loaded on first use; a
// missing or incomplete settings file throws DeploymentSettingsError).
const OriginMap& CDN_ORIGIN_MAP();                  // download CDN
const OriginMap& ZEPRANET_EXTERNAL_ORIGIN_MAP();    // public API
const OriginMap& S_ZEPRANET_EXTERNAL_ORIGIN_MAP();  // sign-in API
const OriginMap& ZEPRANET_INTERNAL_ORIGIN_MAP();    // internal API

}  // namespace zepra::common
