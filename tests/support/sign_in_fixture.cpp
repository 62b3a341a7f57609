/*
 * Supplies the sign-in clients that both ends of a test must agree on. `fake_platform_settings`
 * hands them to the code under test as deployment settings, and `test_sign_in_service_options`
 * registers the same values with the fake service. Both take them from `test_sign_in_clients`, so
 * a changed id stays in step on both ends.
 */
#include "support/sign_in_fixture.hpp"

#include <set>

#include "common/data/masked_str.hpp"

namespace zepra::test {

const TestSignInClients& test_sign_in_clients(common::ZEPRAEnv env) {
  static const TestSignInClients shared = {
      "5e1c0a7d2f9b4c3e8a6d1f0b7c2e9a4d3b8f6c1e0d7a2b9c4e3f8a1d6b0c5e7f",
      "8c1f5a3e9d2b7c0a4e6f1d8b3a5c7e9f",
      "a4d9c2e7f1b6083d5c9e2a7f4b1d8c6e3a0f9b5d2c7e1a8f4d6b3c0e9a2f7d5b"};
  static const TestSignInClients live = {
      "f0e1d2c3b4a5968778695a4b3c2d1e0ff0e1d2c3b4a5968778695a4b3c2d1e0f",
      "0f1e2d3c4b5a69788796a5b4c3d2e1f0",
      "1b2c3d4e5f60718293a4b5c6d7e8f9011b2c3d4e5f60718293a4b5c6d7e8f901"};
  return env == common::ZEPRAEnv::LIVE ? live : shared;
}

common::DeploymentSettings fake_platform_settings(const FakePlatform& platform, bool with_sign_in) {
  common::DeploymentSettings settings;
  settings.source_file = "fake-platform-deployment.json";
  common::OriginMap origins;
  // One fake server plays every service, so every map gets the same origin for each environment.
  for (const auto env : common::ALL_ZEPRA_ENVS) origins[env] = platform.origin();
  settings.cdn = origins;
  settings.zepranet_external = origins;
  settings.s_zepranet_external = origins;
  settings.zepranet_internal = origins;
  settings.studio = origins;
  settings.ca_bundle = shared_test_certificates().ca_cert;
  if (with_sign_in) {
    // With `with_sign_in` false, `settings.sign_in` stays as the settings object constructs it.
    common::SignInSettings sign_in;
    for (const auto env : common::ALL_ZEPRA_ENVS) {
      const TestSignInClients& clients = test_sign_in_clients(env);
      sign_in.launcher_client_id.emplace(env, common::MaskedStr(clients.launcher_client_id));
      sign_in.launcher_password_key.emplace(env, common::MaskedStr(clients.launcher_password_key));
      sign_in.web_client_id.emplace(env, common::MaskedStr(clients.web_client_id));
    }
    settings.sign_in = std::move(sign_in);
  }
  return settings;
}

SignInServiceOptions test_sign_in_service_options(std::vector<SignInAccount> accounts) {
  SignInServiceOptions options;
  // DEV stands for every environment but LIVE, since they share one set of clients; looping over
  // all of them would register the same ids repeatedly.
  for (const auto env : {common::ZEPRAEnv::DEV, common::ZEPRAEnv::LIVE}) {
    const TestSignInClients& clients = test_sign_in_clients(env);
    options.clients.push_back(
        {clients.launcher_client_id, "Launcher", clients.launcher_password_key});
    // The web client is registered without a password key.
    options.clients.push_back({clients.web_client_id, "Portal Web", std::nullopt});
  }
  options.accounts = std::move(accounts);
  return options;
}

}  // namespace zepra::test
