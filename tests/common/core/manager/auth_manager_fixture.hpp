/*
 * Base fixture for tests of the auth manager, which signs in to a fake platform instead of a real
 * one. The constructor points the deployment settings at that server, and the managers built here
 * take their time from clock_, so a test decides when time passes. Tests then compare the requests
 * the server recorded, the tokens the service issued and the captured log.
 */
#pragma once

#include <chrono>

#include <gtest/gtest.h>

#include "../../util/http_request/http_test_fixture.hpp"
#include "common/config/deployment_settings.hpp"
#include "common/core/manager/zepra_auth_manager.hpp"
#include "support/log_capture.hpp"
#include "support/sign_in_fixture.hpp"
#include "support/stepped_clock.hpp"
#include "testing/fake_platform/sign_in_service.hpp"

namespace zepra::test {

inline constexpr const char* USER_ID = "dev@example.com";
inline constexpr const char* PASSWORD = "pa55-word-1";
inline constexpr const char* POLICY_PATH = "/qzt/v2/client/policy/total";
inline constexpr const char* SIGN_IN_PATH = "/sign/v2.1/pc/signin";
inline constexpr const char* REFRESH_PATH = "/sign/v2.0/pc/refresh";
inline constexpr const char* SIGN_OUT_PATH = "/sign/v1.0/user/signout";

// The fake platform with its sign-in service and one account, the settings
// pointing at it, a stepped clock and a capture of the manager's log.
class AuthManagerTest : public HttpTest {
 protected:
  // Members are built in the order of their declaration, so start_ must stay declared before
  // clock_, which is made from it.
  AuthManagerTest()
      : service_(server_, test_sign_in_service_options({{USER_ID, PASSWORD}})),
        start_(std::chrono::time_point_cast<std::chrono::microseconds>(
            std::chrono::system_clock::now())),
        clock_(start_),
        core_log_(common::CORE_LOGGER_NAME) {
    common::use_deployment_settings(fake_platform_settings(server_));
  }

  common::AuthManagerOptions launcher_options(int attempts = 3) {
    return {.user_id = USER_ID,
            .user_pw = common::MaskedStr(PASSWORD),
            .api_max_retry_count = attempts,
            .timing = clock_.timing()};
  }

  std::unique_ptr<common::ZEPRAAuthManager> launcher(int attempts = 3) {
    return std::make_unique<common::ZEPRAAuthManager>(common::AuthClientType::LAUNCHER,
                                                      common::ZEPRAEnv::QA, "caller-1",
                                                      launcher_options(attempts));
  }

  // Counts what the server has recorded so far, so earlier requests are included unless the test
  // clears them.
  std::size_t count(const char* path) const { return server_.requests_for(path).size(); }

  // The clock `seconds` after the start.
  common::UtcInstant at(double seconds) const {
    // Rounds instead of cutting off: 59.9 has no exact double, yet it must give 59,900,000
    // microseconds.
    return start_ + std::chrono::microseconds(std::llround(seconds * 1e6));
  }

  FakeSignInService service_;
  common::UtcInstant start_;
  SteppedClock clock_;
  LogCapture core_log_;
};

}  // namespace zepra::test
