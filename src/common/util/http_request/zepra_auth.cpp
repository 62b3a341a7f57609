/*
 * Supplies the client identifier, service identifier and password form that the launcher and the
 * web client each need, then delegates to the general sign-in and refresh calls. Client
 * identifiers and the launcher's password key come from the deployment settings per environment.
 * The launcher encrypts the password before sending it on, while the web variant passes it as
 * given. Settings are read before the request, so a missing item throws without one being made.
 */
#include "common/util/http_request/zepra_auth.hpp"

#include "common/config/deployment_settings.hpp"
#include "common/util/crypto/cipher.hpp"
#include "common/util/http_request/sign_in.hpp"
#include "common/util/text.hpp"
#include "common/util/utf8_path.hpp"

namespace zepra::common {
namespace {

enum class Table { LAUNCHER_CLIENT_ID, LAUNCHER_PASSWORD_KEY, WEB_CLIENT_ID };

// One value of the `sign_in` section of the deployment settings.
const MaskedStr& sign_in_setting(Table table, ZEPRAEnv env) {
  const DeploymentSettings& settings = deployment_settings();
  // The name is built ahead of the checks because both errors below use it. It ends in the
  // environment's text, so the message points to the exact missing item.
  const char* item = table == Table::LAUNCHER_CLIENT_ID      ? "sign_in.launcher_client_id"
                     : table == Table::LAUNCHER_PASSWORD_KEY ? "sign_in.launcher_password_key"
                                                             : "sign_in.web_client_id";
  const std::string name = std::string(item) + "." + std::string(to_string(env));
  // The whole section may be absent; that is reported in the same words as a single missing item.
  if (!settings.sign_in) {
    throw DeploymentSettingsError("Deployment settings " + path_to_utf8(settings.source_file) +
                                  ": missing item \"" + name + "\"");
  }
  // Must choose in step with the name above: a new Table value needs a branch in both, or it falls
  // to web_client_id. The branches have to be lvalues of one type, since a temporary map would
  // leave the returned reference dangling.
  const auto& map = table == Table::LAUNCHER_CLIENT_ID ? settings.sign_in->launcher_client_id
                    : table == Table::LAUNCHER_PASSWORD_KEY
                        ? settings.sign_in->launcher_password_key
                        : settings.sign_in->web_client_id;
  const auto it = map.find(env);
  if (it == map.end()) {
    throw DeploymentSettingsError("Deployment settings " + path_to_utf8(settings.source_file) +
                                  ": missing item \"" + name + "\"");
  }
  return it->second;
}

// Stores the password as given, so the caller decides beforehand whether it is encrypted.
ProviderInfo kv(const std::string& user_id, const MaskedStr& password) {
  return {ProviderCD::KV, std::make_shared<const ProviderDataKV>(user_id, password)};
}

}  // namespace

// Encrypts the password under the key and puts the resulting text in upper case; the result is
// wrapped again so that it stays masked in logs.
MaskedStr launcher_password_form(const MaskedStr& password, const MaskedStr& key_hex) {
  return MaskedStr(to_upper_ascii(crypto::aes_ecb_encrypt(password.value(), key_hex)));
}

ServiceResult<SignInInfo> http_pc_sign_in_launcher(ZEPRAEnv env, const std::string& user_id,
                                                   const MaskedStr& password,
                                                   const QZTInfo& qzt_info,
                                                   const std::string& caller_id) {
  const MaskedStr& client_id = sign_in_setting(Table::LAUNCHER_CLIENT_ID, env);
  const MaskedStr encrypted =
      launcher_password_form(password, sign_in_setting(Table::LAUNCHER_PASSWORD_KEY, env));
  return http_pc_sign_in(env, client_id, SERVICE_ID_LAUNCHER, kv(user_id, encrypted), qzt_info,
                         caller_id);
}

// Needs no password key, so a missing launcher_password_key does not stop a refresh. Client and
// service identifiers are the same as at the launcher's sign-in.
ServiceResult<SignInInfo> http_pc_refresh_token_launcher(ZEPRAEnv env,
                                                         const ZEPRAUserRefreshToken& refresh_token,
                                                         const QZTInfo& qzt_info,
                                                         const std::string& caller_id) {
  return http_pc_refresh_token(env, sign_in_setting(Table::LAUNCHER_CLIENT_ID, env),
                               SERVICE_ID_LAUNCHER, refresh_token, qzt_info, caller_id);
}

ServiceResult<SignInInfo> http_pc_sign_in_web(ZEPRAEnv env, const std::string& user_id,
                                              const MaskedStr& password, const QZTInfo& qzt_info,
                                              const std::string& caller_id) {
  return http_pc_sign_in(env, sign_in_setting(Table::WEB_CLIENT_ID, env), SERVICE_ID_WEB,
                         kv(user_id, password), qzt_info, caller_id);
}

// Uses the web client's own identifiers, matching http_pc_sign_in_web.
ServiceResult<SignInInfo> http_pc_refresh_token_web(ZEPRAEnv env,
                                                    const ZEPRAUserRefreshToken& refresh_token,
                                                    const QZTInfo& qzt_info,
                                                    const std::string& caller_id) {
  return http_pc_refresh_token(env, sign_in_setting(Table::WEB_CLIENT_ID, env), SERVICE_ID_WEB,
                               refresh_token, qzt_info, caller_id);
}

}  // namespace zepra::common
