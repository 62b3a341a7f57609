/*
 * Checks that hosts and download links are built from the deployment settings installed at run
 * time. The test loads a copy of the local settings, changes two hosts, installs the result and
 * then reads the links.
 */
#include <gtest/gtest.h>

#include "common/config/deployment_settings.hpp"
#include "common/util/http_request/http_request.hpp"
#include "support/temp_dir.hpp"
#include "uploader/core/deployment_links.hpp"

namespace zepra::uploader {
namespace {

using common::ZEPRAEnv;

TEST(DeploymentLinksTest, LinksFollowTheInstalledSettings) {
  test::TempDir dir;
  std::filesystem::copy_file(
      std::filesystem::path(ZEPRA_SOURCE_DIR) / "config" / "deployment.local.json",
      dir / "deployment.json");
  dir.write("local-platform/updater-signing.pub", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  auto settings = common::load_deployment_settings_file(dir / "deployment.json");
  // Changing one CDN host and one studio host shows that each environment is looked up separately:
  // the DEV2 link below keeps the host from the file.
  settings.cdn[ZEPRAEnv::SANDBOX] = "https://cdn.sandbox.example";
  settings.studio[ZEPRAEnv::LIVE] = "https://studio.example";
  common::use_deployment_settings(std::move(settings));

  EXPECT_EQ(CDN_HOST_MAP().at(ZEPRAEnv::SANDBOX), "https://cdn.sandbox.example");
  EXPECT_EQ(DEFAULT_STUDIO_ORIGIN(), "https://studio.example");
  EXPECT_EQ(STUDIO_ORIGIN_MAP().size(), 6u);
  // The link joins the CDN host, a fixed path and a file name carrying the environment's postfix;
  // the default link has none.
  EXPECT_EQ(ENV_DOWNLOAD_LINK_MAP().at(ZEPRAEnv::SANDBOX),
            "https://cdn.sandbox.example/tools/UploadTool/v2/ZEPRAUploader_KOVA9_setup.exe");
  EXPECT_EQ(ENV_DOWNLOAD_LINK_MAP().at(ZEPRAEnv::DEV2),
            "https://127.0.0.1:18443/tools/UploadTool/v2/ZEPRAUploader_DEV2_setup.exe");
  EXPECT_EQ(DEFAULT_DOWNLOAD_LINK(),
            "https://127.0.0.1:18443/tools/UploadTool/v2/ZEPRAUploader_setup.exe");
  common::set_http_transport_settings({});
}

}  // namespace
}  // namespace zepra::uploader
