/*
 * Checks how a deployment settings file becomes a DeploymentSettings object, which error text a
 * broken item gives, how the file's path is chosen and which warnings it draws.
 * complete_settings() builds a valid document; several tests alter it, write it into a temporary
 * folder and load it from there. The last steps of the path are covered too: installed settings
 * must reach the origin maps and the HTTP transport. The environment variable and the installed
 * settings belong to the whole process, not to one test.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "common/config/deployment_settings.hpp"
#include "common/util/http_request/http_request.hpp"
#include "common/util/http_request/origin_maps.hpp"
#include "common/util/text.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/windows_skip.hpp"

namespace zepra::common {
namespace {

using Json = nlohmann::ordered_json;
using test::TempDir;

// Base64 of the 32 bytes 0x00..0x1f.
constexpr const char* PUBLIC_KEY = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

Json env_map(const std::string& prefix) {
  Json map = Json::object();
  for (const auto env : ALL_ZEPRA_ENVS) {
    map[std::string(to_string(env))] = prefix + to_lower_ascii(to_string(env)) + ".example";
  }
  return map;
}

// The digit is not checked, so 'G' yields a value of the right length that is not hexadecimal.
Json hex_map(char digit, std::size_t length) {
  Json map = Json::object();
  for (const auto env : ALL_ZEPRA_ENVS)
    map[std::string(to_string(env))] = std::string(length, digit);
  return map;
}

// Leaves out sign_in, which the loader accepts as absent; tests that need it add it themselves.
Json complete_settings() {
  Json origins = Json::object();
  for (const char* role :
       {"cdn", "zepranet_external", "s_zepranet_external", "zepranet_internal", "studio"}) {
    // The role becomes part of the host, so two mixed-up roles also show in the loaded value.
    origins[role] = env_map(std::string("https://") + role + ".");
  }
  return Json{{"origins", origins},
              {"ca_bundle", "certs/ca.pem"},
              {"updater_signing_public_key", PUBLIC_KEY}};
}

TEST(DeploymentSettingsTest, LoadsEveryItem) {
  TempDir dir;
  Json json = complete_settings();
  json["sign_in"] = Json{{"launcher_client_id", hex_map('a', 64)},
                         {"launcher_password_key", hex_map('0', 32)},
                         {"web_client_id", hex_map('b', 64)}};
  const auto file = dir.write("conf/deployment.json", json.dump());

  const DeploymentSettings settings = load_deployment_settings_file(file);

  EXPECT_EQ(settings.cdn.at(ZEPRAEnv::QA2), "https://cdn.qa2.example");
  EXPECT_EQ(settings.studio.at(ZEPRAEnv::LIVE), "https://studio.live.example");
  EXPECT_EQ(settings.s_zepranet_external.size(), 6u);
  // A relative ca_bundle is resolved against the folder of the settings file, here conf, and not
  // against the working directory.
  EXPECT_EQ(settings.ca_bundle, (dir.path() / "conf" / "certs" / "ca.pem").lexically_normal());
  // Byte i of the key is i, so a shifted, reversed or cut decoding fails here.
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(settings.updater_signing_public_key[i], i);
  ASSERT_TRUE(settings.sign_in.has_value());
  const MaskedStr& key = settings.sign_in->launcher_password_key.at(ZEPRAEnv::SANDBOX);
  EXPECT_EQ(key.value(), std::string(32, '0'));
  // The mask has eight characters for a key of 32, so printing the key shows neither its text nor
  // its length.
  EXPECT_EQ(key.to_string(), "********");
}

// Breaks one item at a time and compares the whole message, including the dotted path to the item,
// so rewording an error in the loader means changing the table too.
TEST(DeploymentSettingsTest, NamesTheMissingOrInvalidItem) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    // The part after the file's path; the loop puts the common start before it.
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"missing origins", [](Json& j) { j.erase("origins"); }, "missing item \"origins\""},
      {"missing role", [](Json& j) { j["origins"].erase("studio"); },
       "missing item \"origins.studio\""},
      {"missing environment", [](Json& j) { j["origins"]["cdn"].erase("QA2"); },
       "missing item \"origins.cdn.QA2\""},
      {"plain http origin", [](Json& j) { j["origins"]["cdn"]["DEV"] = "http://cdn.example"; },
       "an https origin without a path is expected for \"origins.cdn.DEV\""},
      {"origin with a path", [](Json& j) { j["origins"]["cdn"]["DEV"] = "https://cdn.example/"; },
       "an https origin without a path is expected for \"origins.cdn.DEV\""},
      {"missing public key", [](Json& j) { j.erase("updater_signing_public_key"); },
       "missing item \"updater_signing_public_key\""},
      {"short public key", [](Json& j) { j["updater_signing_public_key"] = "AAEC"; },
       "base64 of a 32-byte Ed25519 public key is expected for \"updater_signing_public_key\""},
      {"incomplete sign-in",
       [](Json& j) {
         // Once sign_in is present its items are required: with the client id alone, the password
         // key is the first one reported.
         j["sign_in"] = Json{{"launcher_client_id", hex_map('a', 64)}};
       },
       "missing item \"sign_in.launcher_password_key\""},
      {"sign-in key not hex",
       [](Json& j) {
         // 32 times 'G' passes a check of length, so the digits themselves must be looked at. Each
         // environment holds the bad value, yet the message names DEV alone.
         j["sign_in"] = Json{{"launcher_client_id", hex_map('a', 64)},
                             {"launcher_password_key", hex_map('G', 32)},
                             {"web_client_id", hex_map('b', 64)}};
       },
       "32 lower-case hexadecimal digits are expected for \"sign_in.launcher_password_key.DEV\""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh document for each case, so that changes do not add up.
    Json json = complete_settings();
    c.change(json);
    const auto file = dir.write("deployment.json", json.dump());
    try {
      load_deployment_settings_file(file);
      // Reached when nothing was thrown. ADD_FAILURE lets the remaining cases run, while FAIL
      // would leave the test.
      ADD_FAILURE() << "no error";
    } catch (const DeploymentSettingsError& error) {
      EXPECT_EQ(
          std::string(error.what()),
          "Deployment settings " + std::filesystem::absolute(file).string() + ": " + c.expected);
    }
  }
  // An absent file and malformed JSON raise the same type as a bad item, so one catch clause
  // covers them all.
  EXPECT_THROW(load_deployment_settings_file(dir / "absent.json"), DeploymentSettingsError);
  EXPECT_THROW(load_deployment_settings_file(dir.write("bad.json", "{")), DeploymentSettingsError);
}

TEST(DeploymentSettingsTest, KeyFromAFileAndPathFromTheEnvironment) {
  TempDir dir;
  // The line break at the end must not count as part of the base64 text.
  dir.write("keys/updater.pub", std::string(PUBLIC_KEY) + "\n");
  Json json = complete_settings();
  // With the inline key gone, the key can come only from the file, whose path is relative to the
  // settings file.
  json.erase("updater_signing_public_key");
  json.erase("ca_bundle");
  json["updater_signing_public_key_file"] = "keys/updater.pub";
  const auto file = dir.write("deployment.json", json.dump());

  const auto settings = load_deployment_settings_file(file);
  EXPECT_EQ(settings.updater_signing_public_key[31], 31);
  // ca_bundle is optional: without it the member stays empty and loading succeeds.
  EXPECT_FALSE(settings.ca_bundle.has_value());

  test::set_env("ZEPRA_DEPLOYMENT_SETTINGS", file.string());
  EXPECT_EQ(deployment_settings_path(), file);
  test::set_env("ZEPRA_DEPLOYMENT_SETTINGS", std::nullopt);
  // Only the file name of the fallback path is compared; the folder is left open.
  EXPECT_EQ(deployment_settings_path().filename(), "deployment.json");
}

// The file decides which key verifies the updater and holds the sign-in
// password keys: one named by the variable, or readable by others, is warned of.
TEST(DeploymentSettingsTest, WarnsOfAnotherFileAndOfAFileOthersCanRead) {
  ZEPRA_SKIP_ON_WINDOWS(
      "who may read a file is its ACL on Windows, which std::filesystem::permissions does not "
      "set and Wine does not keep");
  TempDir dir;
  // An empty object would not load, as the origins are missing, but the warnings depend on the
  // path and the permissions, not on the content.
  const auto file = dir.write("elsewhere.json", "{}");
  // Replaces the mode with 0600, whatever the umask gave the new file, so that only the warning
  // about the variable is left.
  std::filesystem::permissions(
      file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const test::ScopedEnv variable("ZEPRA_DEPLOYMENT_SETTINGS", file.string());
  auto warnings = deployment_settings_warnings();
  // ASSERT ends the test here if the list is empty, before warnings[0] is read.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("Using the deployment settings file " + file.string() +
                             " that ZEPRA_DEPLOYMENT_SETTINGS names"),
            std::string::npos)
      << warnings[0];

  // The add option keeps the owner's bits and turns 0600 into 0644; the default option would
  // replace them.
  std::filesystem::permissions(
      file, std::filesystem::perms::group_read | std::filesystem::perms::others_read,
      std::filesystem::perm_options::add);
  warnings = deployment_settings_warnings();
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[1].find("The deployment settings file " + file.string() +
                             " can be read by other users of this machine"),
            std::string::npos)
      << warnings[1];
}

TEST(DeploymentSettingsTest, InstalledSettingsFeedOriginMapsAndTransport) {
  TempDir dir;
  const auto file = dir.write("deployment.json", complete_settings().dump());
  const auto& installed = use_deployment_settings(load_deployment_settings_file(file));
  // Compares addresses: the returned reference must be the installed object itself, not a copy.
  EXPECT_EQ(&deployment_settings(), &installed);
  // Each map is asked for a different environment, so a map fed from another role or environment
  // gives another origin.
  EXPECT_EQ(CDN_ORIGIN_MAP().at(ZEPRAEnv::DEV), "https://cdn.dev.example");
  EXPECT_EQ(ZEPRANET_EXTERNAL_ORIGIN_MAP().at(ZEPRAEnv::QA),
            "https://zepranet_external.qa.example");
  EXPECT_EQ(S_ZEPRANET_EXTERNAL_ORIGIN_MAP().at(ZEPRAEnv::LIVE),
            "https://s_zepranet_external.live.example");
  EXPECT_EQ(ZEPRANET_INTERNAL_ORIGIN_MAP().at(ZEPRAEnv::DEV2),
            "https://zepranet_internal.dev2.example");
  EXPECT_EQ(http_transport_settings().ca_bundle, installed.ca_bundle);
  // The transport settings outlive the test, and the bundle they name was never written to the
  // temporary folder, so they go back to their defaults.
  set_http_transport_settings({});
}

// Loads the file kept in the source tree, so an item that becomes required but is not added there
// fails here.
TEST(DeploymentSettingsTest, ShippedLocalFileIsComplete) {
  TempDir dir;
  const std::filesystem::path shipped =
      std::filesystem::path(ZEPRA_SOURCE_DIR) / "config" / "deployment.local.json";
  // Works on a copy because the paths inside are relative to the file: the key can then be written
  // beside it without touching the source tree.
  std::filesystem::copy_file(shipped, dir / "deployment.json");
  // What the local platform stand-in writes beside the file.
  dir.write("local-platform/updater-signing.pub", PUBLIC_KEY);
  const auto settings = load_deployment_settings_file(dir / "deployment.json");
  for (const auto env : ALL_ZEPRA_ENVS) EXPECT_EQ(settings.cdn.at(env), "https://127.0.0.1:18443");
  // The bundle's path is resolved without the file having to exist; no ca.pem was written here.
  EXPECT_EQ(settings.ca_bundle, (dir.path() / "local-platform" / "ca.pem").lexically_normal());
}

}  // namespace
}  // namespace zepra::common
