/*
 * Hands out the origin maps held in the deployment settings; each function returns a reference
 * into the settings object, so nothing is copied or cached here.
 */
#include "common/util/http_request/origin_maps.hpp"

#include "common/config/deployment_settings.hpp"

namespace zepra::common {

const OriginMap& CDN_ORIGIN_MAP() { return deployment_settings().cdn; }
const OriginMap& ZEPRANET_EXTERNAL_ORIGIN_MAP() { return deployment_settings().zepranet_external; }
const OriginMap& S_ZEPRANET_EXTERNAL_ORIGIN_MAP() {
  return deployment_settings().s_zepranet_external;
}
const OriginMap& ZEPRANET_INTERNAL_ORIGIN_MAP() { return deployment_settings().zepranet_internal; }

}  // namespace zepra::common
