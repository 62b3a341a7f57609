#pragma once

#include <string>
#include <vector>

#include "common/config/deployment_settings.hpp"
#include "common/data/zepra_env.hpp"
#include "testing/fake_platform/fake_platform.hpp"
#include "testing/fake_platform/sign_in_service.hpp"

namespace zepra::test {

// Sign-in client settings of the tests: one value for DEV to SANDBOX, one for
// LIVE, as deployments have them.
struct TestSignInClients {
  std::string launcher_client_id;
  std::string launcher_password_key;
  std::string web_client_id;
};
const TestSignInClients& test_sign_in_clients(common::ZEPRAEnv env);

// Deployment settings whose origins of every environment are `platform`'s, with
// the test authority trusted and, when `with_sign_in`, the test sign-in
// clients. Not installed: pass them to `common::use_deployment_settings`.
common::DeploymentSettings fake_platform_settings(const FakePlatform& platform,
                                                  bool with_sign_in = true);

// Options of a `FakeSignInService` that knows the test clients of every
// environment and `accounts`.
SignInServiceOptions test_sign_in_service_options(std::vector<SignInAccount> accounts);

}  // namespace zepra::test
