#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/config/deployment_settings.hpp"
#include "common/core/constants.hpp"
#include "common/data/zepra_token.hpp"
#include "common/util/execution/retry.hpp"
#include "common/util/http_request/http_request.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "testing/fake_platform/fake_platform.hpp"
#include "testing/fake_platform/studio_service.hpp"
#include "uploader/core/constants.hpp"

namespace zepra::test {

// The fake platform with the studio service on it, made the origin of every
// service of every environment through the deployment settings, and captures
// of the request layer's, the uploader's and the root logger's lines.
class StudioTest : public ::testing::Test {
 protected:
  StudioTest()
      : util_log_(common::UTIL_LOGGER_NAME),
        uploader_log_(uploader::UPLOADER_LOGGER_NAME),
        root_log_("root"),
        studio_(server_) {
    // Loopback traffic must never go through a proxy of the machine.
    zepra::test::set_env("NO_PROXY", "127.0.0.1,localhost");
    zepra::test::set_env("no_proxy", "127.0.0.1,localhost");
    common::DeploymentSettings settings;
    for (const common::ZEPRAEnv env : common::ALL_ZEPRA_ENVS) {
      for (common::OriginMap* map :
           {&settings.cdn, &settings.zepranet_external, &settings.s_zepranet_external,
            &settings.zepranet_internal, &settings.studio}) {
        (*map)[env] = server_.origin();
      }
    }
    settings.ca_bundle = shared_test_certificates().ca_cert;
    common::use_deployment_settings(std::move(settings));
  }
  ~StudioTest() override { common::set_http_transport_settings({}); }

  // A token that the studio accepts, valid for years.
  static common::ZEPRAUserAccessToken access_token(
      std::string text = std::string(StudioService::DEFAULT_ACCESS_TOKEN)) {
    return common::ZEPRAUserAccessToken(std::move(text), 4102444800.0);
  }

  // Waits of the retry executor, recorded instead of slept.
  common::RetryTiming recording_timing() {
    return {.sleep = [this](double seconds) { waits_.push_back(seconds); },
            .uniform = [] { return 0.5; }};
  }

  FakePlatform server_;
  LogCapture util_log_;
  LogCapture uploader_log_;
  LogCapture root_log_;
  StudioService studio_;
  std::vector<double> waits_;
};

}  // namespace zepra::test
