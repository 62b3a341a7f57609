#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/data/http_request_info.hpp"
#include "common/data/masked_str.hpp"
#include "common/data/zepra_env.hpp"
#include "common/util/error.hpp"

namespace zepra::common {

// A deployment settings file that is missing, unreadable or incomplete. The
// text names the file and the item ("origins.cdn.QA2").
ZEPRA_DEFINE_ERROR_KIND(DeploymentSettingsError, Error);

// Sign-in client settings per environment (all six when present).
struct SignInSettings {
  std::map<ZEPRAEnv, MaskedStr> launcher_client_id;     // 64 lower-case hex digits
  std::map<ZEPRAEnv, MaskedStr> launcher_password_key;  // 32 lower-case hex digits (AES-128)
  std::map<ZEPRAEnv, MaskedStr> web_client_id;          // 64 lower-case hex digits
};

// The bound of the updater package unless the settings give another: 512 MiB.
inline constexpr std::uint64_t DEFAULT_UPDATER_MAX_PACKAGE_BYTES = std::uint64_t{512} << 20;

// What a deployment of the system fixes: the platform's origins per
// environment, the authorities to trust, the updater's signing key and package
// bound and the sign-in client settings. The file format is described in
// docs/deployment-settings.md.
struct DeploymentSettings {
  std::filesystem::path source_file;
  OriginMap cdn;                  // download CDN
  OriginMap zepranet_external;    // public API
  OriginMap s_zepranet_external;  // sign-in API
  OriginMap zepranet_internal;    // internal API
  OriginMap studio;               // studio web site
  // S3 object storage of the upload engine, addressed path-style; absent
  // means the provider's regional endpoint of the storage's region.
  std::optional<OriginMap> storage;
  // Absolute (a relative path in the file is taken from the file's folder).
  std::optional<std::filesystem::path> ca_bundle;
  // Ed25519 public key (32 raw bytes) that signs updater packages.
  std::array<std::uint8_t, 32> updater_signing_public_key{};
  // Bytes of the updater package at most: its download ends once it passes
  // them (item `updater_max_package_bytes`).
  std::uint64_t updater_max_package_bytes = DEFAULT_UPDATER_MAX_PACKAGE_BYTES;
  std::optional<SignInSettings> sign_in;
};

// Reads and checks a settings file; throws DeploymentSettingsError naming the
// first missing or invalid item.
DeploymentSettings load_deployment_settings_file(const std::filesystem::path& file);

// The environment variable that names another settings file.
inline constexpr std::string_view DEPLOYMENT_SETTINGS_VARIABLE = "ZEPRA_DEPLOYMENT_SETTINGS";

// Where the process's settings file is: the environment variable
// ZEPRA_DEPLOYMENT_SETTINGS when set and not empty, else "deployment.json"
// beside the executable.
std::filesystem::path deployment_settings_path();

// What a program should warn about its settings file, once its log has
// outputs: a file other than the one beside the executable (named by the
// environment variable), and a file that other users can read (it holds the
// sign-in password keys). Each text names the file.
std::vector<std::string> deployment_settings_warnings();

// The process's settings, loaded from `deployment_settings_path()` on first use
// (a failure is thrown again on every call until a load succeeds). Loading also
// makes the request layer trust `ca_bundle`. The reference stays valid for the
// whole process, also after `use_deployment_settings`.
const DeploymentSettings& deployment_settings();

// Makes `settings` the process's settings (a program or test that loads its own
// file) and applies its `ca_bundle` to the request layer.
const DeploymentSettings& use_deployment_settings(DeploymentSettings settings);

}  // namespace zepra::common
