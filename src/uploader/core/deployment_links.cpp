#include "uploader/core/deployment_links.hpp"

#include <mutex>

#include "common/config/deployment_settings.hpp"
#include "uploader/core/constants.hpp"

namespace zepra::uploader {
namespace {

// "ZEPRAUploader_<postfix>_setup.exe", and "ZEPRAUploader_setup.exe" for LIVE,
// whose postfix is empty.
std::string setup_program_name(common::ZEPRAEnv env) {
  const std::string_view postfix = ENV_POSTFIX_MAP(env);
  return postfix.empty() ? "ZEPRAUploader_setup.exe"
                         : "ZEPRAUploader_" + std::string(postfix) + "_setup.exe";
}

}  // namespace

const common::OriginMap& CDN_HOST_MAP() { return common::deployment_settings().cdn; }

const common::OriginMap& STUDIO_ORIGIN_MAP() { return common::deployment_settings().studio; }

const std::string& DEFAULT_STUDIO_ORIGIN() {
  return STUDIO_ORIGIN_MAP().at(common::ZEPRAEnv::LIVE);
}

const std::map<common::ZEPRAEnv, std::string>& ENV_DOWNLOAD_LINK_MAP() {
  // One table per settings object in use; settings objects live as long as
  // the process, so the tables may too.
  static std::mutex mutex;
  static std::map<const common::DeploymentSettings*, std::map<common::ZEPRAEnv, std::string>>
      tables;
  const common::DeploymentSettings& settings = common::deployment_settings();
  std::lock_guard lock(mutex);
  auto& links = tables[&settings];
  if (links.empty()) {
    for (const auto& [env, origin] : settings.cdn) {
      links[env] = origin + "/tools/UploadTool/v2/" + setup_program_name(env);
    }
  }
  return links;
}

const std::string& DEFAULT_DOWNLOAD_LINK() {
  return ENV_DOWNLOAD_LINK_MAP().at(common::ZEPRAEnv::LIVE);
}

}  // namespace zepra::uploader
