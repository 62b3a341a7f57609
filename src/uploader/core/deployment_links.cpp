#include "uploader/core/deployment_links.hpp"

#include <mutex>

#include "common/config/deployment_settings.hpp"

namespace zepra::uploader {
namespace {

std::string setup_program_name(common::ZEPRAEnv env) {
  using common::ZEPRAEnv;
  switch (env) {
    case ZEPRAEnv::DEV:
      return "ZEPRAUploader_DEV_setup.exe";
    case ZEPRAEnv::DEV2:
      return "ZEPRAUploader_DEV2_setup.exe";
    case ZEPRAEnv::QA:
      return "ZEPRAUploader_QA_setup.exe";
    case ZEPRAEnv::QA2:
      return "ZEPRAUploader_QA2_setup.exe";
    case ZEPRAEnv::SANDBOX:
      return "ZEPRAUploader_KOVA9_setup.exe";
    case ZEPRAEnv::LIVE:
      break;
  }
  return "ZEPRAUploader_setup.exe";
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
