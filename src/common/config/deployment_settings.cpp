#include "common/config/deployment_settings.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <list>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "common/core/constants.hpp"
#include "common/util/http_request/transport_settings.hpp"
#include "common/util/utf8_path.hpp"
#include "platform/private_files.hpp"
#include "platform/process_info.hpp"

namespace zepra::common {
namespace {

using Json = nlohmann::ordered_json;

// Keeps only the file path, for error texts; the JSON is handed to each call. In the methods,
// `key` is the name looked up in the given object and `item` is the dotted path shown to the user,
// such as "origins.cdn".
class Reader {
 public:
  explicit Reader(std::filesystem::path file) : file_(std::move(file)) {}

  // The quoted item follows the problem text, so callers word the problem to end in "for", "at" or
  // "of".
  [[noreturn]] void fail(const std::string& item, const std::string& problem) const {
    throw DeploymentSettingsError("Deployment settings " + path_to_utf8(file_) + ": " + problem +
                                  " \"" + item + "\"");
  }

  const Json& member(const Json& object, const std::string& key, const std::string& item) const {
    if (!object.is_object() || !object.contains(key)) fail(item, "missing item");
    return object.at(key);
  }

  std::string text(const Json& object, const std::string& key, const std::string& item) const {
    const Json& value = member(object, key, item);
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
      fail(item, "a non-empty text is expected for");
    }
    return value.get<std::string>();
  }

  // One https origin per environment: "https://host[:port]", no path.
  OriginMap origins(const Json& parent, const std::string& key, const std::string& item) const {
    const Json& map = member(parent, key, item);
    if (!map.is_object()) fail(item, "a map of the six environments is expected for");
    OriginMap out;
    for (const ZEPRAEnv env : ALL_ZEPRA_ENVS) {
      const std::string name(to_string(env));
      const std::string origin = text(map, name, item + "." + name);
      constexpr std::string_view SCHEME = "https://";
      const std::string_view rest =
          std::string_view(origin).substr(origin.starts_with(SCHEME) ? SCHEME.size() : 0);
      if (!origin.starts_with(SCHEME) || rest.empty() || rest.find('/') != std::string_view::npos) {
        fail(item + "." + name, "an https origin without a path is expected for");
      }
      out[env] = origin;
    }
    return out;
  }

  // Needs an entry for each environment, with exactly `length` digits; upper-case digits are
  // refused, not converted. The error names the item and the expected form but leaves out the
  // value, which keeps secrets out of messages.
  std::map<ZEPRAEnv, MaskedStr> hex_secrets(const Json& parent, const std::string& key,
                                            const std::string& item, std::size_t length) const {
    const Json& map = member(parent, key, item);
    std::map<ZEPRAEnv, MaskedStr> out;
    for (const ZEPRAEnv env : ALL_ZEPRA_ENVS) {
      const std::string name(to_string(env));
      MaskedStr value(text(map, name, item + "." + name));
      const std::string& clear = value.value();
      const bool hex = std::all_of(clear.begin(), clear.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      });
      if (clear.size() != length || !hex) {
        fail(item + "." + name,
             std::to_string(length) + " lower-case hexadecimal digits are expected for");
      }
      out.emplace(env, std::move(value));
    }
    return out;
  }

  std::array<std::uint8_t, 32> ed25519_key(const std::string& encoded_text,
                                           const std::string& key) const {
    std::string encoded = encoded_text;
    // A key read from a file often ends in a newline, which would make 45 characters and fail the
    // length test below.
    while (!encoded.empty() && std::isspace(static_cast<unsigned char>(encoded.back()))) {
      encoded.pop_back();
    }
    // Base64 of 32 bytes is 44 characters with one "=" of padding.
    std::array<unsigned char, 48> decoded{};
    const int length = encoded.size() == 44
                           ? EVP_DecodeBlock(decoded.data(),
                                             reinterpret_cast<const unsigned char*>(encoded.data()),
                                             static_cast<int>(encoded.size()))
                           : -1;
    // EVP_DecodeBlock counts padding as output: 44 characters give 44 / 4 * 3 = 33 bytes, of which
    // one "=" leaves 32 real ones. The length alone cannot tell how much padding there was, so the
    // last two characters are checked too. A length of 33 implies 44 characters, which makes both
    // accesses valid.
    if (length != 33 || encoded.back() != '=' || encoded[42] == '=') {
      fail(key, "base64 of a 32-byte Ed25519 public key is expected for");
    }
    std::array<std::uint8_t, 32> out{};
    std::copy_n(decoded.begin(), 32, out.begin());
    return out;
  }

 private:
  std::filesystem::path file_;
};

std::mutex settings_mutex;
// Every settings object ever installed stays alive, so that references given
// out remain valid when a program or test installs another one.
std::list<DeploymentSettings> installed;
// Null until the first settings are installed, then points at an element of `installed`. A
// std::list does not move its elements as it grows; a vector could leave this pointer dangling.
// Read and written only with settings_mutex held.
const DeploymentSettings* current = nullptr;

// Changes the bundle alone and carries the other transport settings over. Callers hold
// settings_mutex, so two installations cannot interleave between the read and the write back.
void apply_transport(const DeploymentSettings& settings) {
  HTTPTransportSettings transport = http_transport_settings();
  transport.ca_bundle = settings.ca_bundle;
  set_http_transport_settings(std::move(transport));
}

}  // namespace

DeploymentSettings load_deployment_settings_file(const std::filesystem::path& file) {
  const Reader reader(file);
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    const int error = errno;
    throw DeploymentSettingsError("Deployment settings file cannot be read: " + path_to_utf8(file) +
                                  ": " + (error ? std::strerror(error) : "unknown error"));
  }
  std::stringstream content;
  content << in.rdbuf();
  Json root;
  try {
    root = Json::parse(content.str());
  } catch (const std::exception& error) {
    throw DeploymentSettingsError("Deployment settings " + path_to_utf8(file) +
                                  ": not valid JSON: " + error.what());
  }
  if (!root.is_object()) reader.fail("(top level)", "a JSON map is expected at");

  DeploymentSettings settings;
  settings.source_file = std::filesystem::absolute(file);
  const Json& origins = reader.member(root, "origins", "origins");
  settings.cdn = reader.origins(origins, "cdn", "origins.cdn");
  settings.zepranet_external =
      reader.origins(origins, "zepranet_external", "origins.zepranet_external");
  settings.s_zepranet_external =
      reader.origins(origins, "s_zepranet_external", "origins.s_zepranet_external");
  settings.zepranet_internal =
      reader.origins(origins, "zepranet_internal", "origins.zepranet_internal");
  settings.studio = reader.origins(origins, "studio", "origins.studio");
  if (origins.contains("storage") && !origins.at("storage").is_null()) {
    settings.storage = reader.origins(origins, "storage", "origins.storage");
  }

  if (root.contains("ca_bundle") && !root.at("ca_bundle").is_null()) {
    std::filesystem::path bundle = reader.text(root, "ca_bundle", "ca_bundle");
    if (bundle.is_relative()) bundle = settings.source_file.parent_path() / bundle;
    settings.ca_bundle = bundle.lexically_normal();
  }
  // The key is given inline, or in a file of its own (a relative path is taken
  // from the settings file's folder) so that a generated key can be used.
  if (root.contains("updater_signing_public_key_file")) {
    std::filesystem::path key_file =
        reader.text(root, "updater_signing_public_key_file", "updater_signing_public_key_file");
    if (key_file.is_relative()) key_file = settings.source_file.parent_path() / key_file;
    std::ifstream key_in(key_file, std::ios::binary);
    if (!key_in) reader.fail("updater_signing_public_key_file", "cannot read the file of");
    std::stringstream key_text;
    key_text << key_in.rdbuf();
    settings.updater_signing_public_key =
        reader.ed25519_key(key_text.str(), "updater_signing_public_key_file");
  } else {
    settings.updater_signing_public_key = reader.ed25519_key(
        reader.text(root, "updater_signing_public_key", "updater_signing_public_key"),
        "updater_signing_public_key");
  }

  if (root.contains("updater_max_package_bytes") &&
      !root.at("updater_max_package_bytes").is_null()) {
    const Json& bound = root.at("updater_max_package_bytes");
    if (!bound.is_number_unsigned() || bound.get<std::uint64_t>() == 0) {
      reader.fail("updater_max_package_bytes", "a whole number of bytes above 0 is expected for");
    }
    settings.updater_max_package_bytes = bound.get<std::uint64_t>();
  }

  if (root.contains("sign_in") && !root.at("sign_in").is_null()) {
    const Json& sign_in = root.at("sign_in");
    settings.sign_in = SignInSettings{
        .launcher_client_id =
            reader.hex_secrets(sign_in, "launcher_client_id", "sign_in.launcher_client_id", 64),
        .launcher_password_key = reader.hex_secrets(sign_in, "launcher_password_key",
                                                    "sign_in.launcher_password_key", 32),
        .web_client_id = reader.hex_secrets(sign_in, "web_client_id", "sign_in.web_client_id", 64),
    };
  }
  return settings;
}

std::filesystem::path deployment_settings_path() {
  if (auto from_env = platform::get_env(std::string(DEPLOYMENT_SETTINGS_VARIABLE));
      from_env && !from_env->empty()) {
    return path_from_utf8(*from_env);
  }
  return SCRIPT_DIRECTORY() / "deployment.json";
}

std::vector<std::string> deployment_settings_warnings() {
  std::vector<std::string> warnings;
  const std::filesystem::path file = deployment_settings_path();
  const std::filesystem::path beside = SCRIPT_DIRECTORY() / "deployment.json";
  std::error_code ec;
  if (file != beside && !std::filesystem::equivalent(file, beside, ec)) {
    warnings.push_back("Using the deployment settings file " + path_to_utf8(file) + " that " +
                       std::string(DEPLOYMENT_SETTINGS_VARIABLE) + " names, not " +
                       path_to_utf8(beside) + ": it decides which key verifies the updater");
  }
  if (platform::readable_by_others(file)) {
    warnings.push_back("The deployment settings file " + path_to_utf8(file) +
                       " can be read by other users of this machine, and it holds the sign-in "
                       "password keys: make it readable by you alone");
  }
  return warnings;
}

const DeploymentSettings& deployment_settings() {
  {
    std::lock_guard lock(settings_mutex);
    if (current != nullptr) return *current;
  }
  // Loaded outside the lock; two first callers at once may both read the file,
  // and the first to finish wins.
  DeploymentSettings loaded = load_deployment_settings_file(deployment_settings_path());
  std::lock_guard lock(settings_mutex);
  // Another thread may have installed settings during the load. This copy is then dropped, so that
  // callers agree on one object. A load that throws never gets here and leaves `current` null, so
  // the next call tries again.
  if (current == nullptr) {
    current = &installed.emplace_back(std::move(loaded));
    apply_transport(*current);
  }
  return *current;
}

// References handed out earlier still show the older settings; only later calls to
// deployment_settings() see these. If a first load is under way in another thread, installing here
// first makes that load discard its result.
const DeploymentSettings& use_deployment_settings(DeploymentSettings settings) {
  std::lock_guard lock(settings_mutex);
  current = &installed.emplace_back(std::move(settings));
  apply_transport(*current);
  return *current;
}

}  // namespace zepra::common
