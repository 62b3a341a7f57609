#pragma once

#include <map>
#include <string>

#include "common/data/http_request_info.hpp"
#include "common/data/zepra_env.hpp"

namespace zepra::uploader {

// The uploader's tables that come from the deployment settings (loaded on
// first use; a missing or incomplete file throws DeploymentSettingsError).

// Download CDN origins; the same origins as common::CDN_ORIGIN_MAP.
const common::OriginMap& CDN_HOST_MAP();
// Origins of the platform's studio web site.
const common::OriginMap& STUDIO_ORIGIN_MAP();
// The LIVE studio origin, the fallback for an environment the map lacks.
const std::string& DEFAULT_STUDIO_ORIGIN();
// Per environment, the link of the graphical uploader's setup program: the
// download origin, "/tools/UploadTool/v2/" and the program's file name.
const std::map<common::ZEPRAEnv, std::string>& ENV_DOWNLOAD_LINK_MAP();
// The LIVE download link.
const std::string& DEFAULT_DOWNLOAD_LINK();

}  // namespace zepra::uploader
