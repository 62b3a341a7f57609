#include "uploader/util/request/build_upload_calls.hpp"

#include <deque>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/log/logger.hpp"
#include "common/util/crypto/cipher.hpp"
#include "common/util/error.hpp"
#include "common/util/execution/answer_note.hpp"
#include "common/util/http_request/http_request.hpp"
#include "common/util/http_request/response_handler.hpp"
#include "uploader/core/constants.hpp"
#include "uploader/util/request/contract_cache.hpp"
#include "uploader/util/request/response_fields.hpp"

namespace zepra::uploader {
namespace {

using common::HTTPRequestArgs;
using common::HTTPRequestInfo;
using common::MaskedStr;
using common::RequestValue;
using common::TokenValueMap;
using nlohmann::ordered_json;

// Far beyond what the exchange produces: a 2048-bit RSA block is 344 Base64
// characters, the credentials a few hundred bytes of JSON.
constexpr std::size_t kMaxTrivialAckLength = 1024;
// Applies to the field as received, before decryption: 65536 characters.
constexpr std::size_t kMaxRegistryInfoLength = 64 * 1024;

// The names in braches have to match the keys of header_values, which supplies both for every
// call.
ordered_json studio_headers(const char* api_version) {
  return ordered_json{{"Caller-ID", "{caller_id}"},
                      {"Content-Type", "application/json"},
                      {"Authorization", "Bearer {access_token}"},
                      {"x-api-version", api_version}};
}

HTTPRequestInfo studio_contract(const common::DeploymentSettings& settings, const char* method,
                                const char* path, const char* api_version,
                                std::optional<ordered_json> params,
                                std::optional<ordered_json> body) {
  // An absent params or body stays absent in the contract, which is how launch goes without a body
  // and the others without params.
  return HTTPRequestInfo({.method = method,
                          .host = settings.zepranet_external,
                          .path = path,
                          .params = std::move(params),
                          .headers = studio_headers(api_version),
                          .body = std::move(body)});
}

TokenValueMap header_values(const common::ZEPRAUserAccessToken& access_token,
                            const std::string& caller_id) {
  // The token is wrapped in MaskedStr, the caller id is passed as plain text.
  return {{"caller_id", caller_id}, {"access_token", MaskedStr(access_token)}};
}

const common::SensitiveKeys& key_exchange_sensitive_keys() {
  // Built once on first use and shared by the two calls whose answers carry encrypted credentials.
  static const common::SensitiveKeys keys = {{"trivial_ack"}, {"registry_info"}};
  return keys;
}

common::log::Logger& uploader_logger() { return common::log::get_logger(UPLOADER_LOGGER_NAME); }

void log_unreadable(std::string_view action) {
  const std::string error = common::describe_current_exception();
  uploader_logger().error("Failed to " + std::string(action) + ": invalid response body format (" +
                          error + ")");
  common::add_to_answer_note("the answer is unreadable (" + error + ")");
}

// Null both for an answer without a value and for a value that is not a map, so callers need one
// test. The pointer leads into `handled` and must not outlive it.
const RequestValue::Map* value_map(const common::ZumbraResponse& handled) {
  if (!handled.value) return nullptr;
  return std::get_if<RequestValue::Map>(&handled.value->variant());
}

// A secret text of the answer, bounded in size.
MaskedStr bounded_secret(const RequestValue::Map& value, std::string_view key,
                         std::size_t max_length) {
  MaskedStr secret = detail::secret_field(value, key);
  // Checked before the text reaches the decryption. The error tells the length but not the
  // content.
  if (secret.value().size() > max_length) {
    // Read before the wipe, since the message needs it afterwards.
    const std::size_t length = secret.value().size();
    detail::wipe(secret);
    throw common::ValueError("'" + std::string(key) + "' is too long: " + std::to_string(length) +
                             " characters");
  }
  return secret;
}

// Wipes the strings of a JSON document that held secrets.
void wipe_json(ordered_json& document) noexcept {
  if (document.is_string()) {
    // get_ref reaches the string inside the document; get would return a copy and the wipe would
    // miss the original.
    detail::wipe(document.get_ref<std::string&>());
  } else if (document.is_structured()) {
    // Goes through arrays and objects to any depth. Numbers, booleans and null are left alone.
    for (auto& item : document) wipe_json(item);
  }
}

// Owns a secret for one scope and wipes it at the end.
template <typename Secret>
class Wiped {
 public:
  explicit Wiped(Secret secret) : secret_(std::move(secret)) {}
  // Runs on every way out of the scope, an exception included, so the decryption steps need no
  // cleanup of their own.
  ~Wiped() { wipe(); }
  // A copy would be a second instance of the secret. With these deleted and no move declared, the
  // secret stays with one owner.
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  Secret& get() noexcept { return secret_; }

 private:
  void wipe() noexcept {
    // A JSON document has to be walked string by string; the other secrets go to detail::wipe
    // directly.
    if constexpr (std::is_same_v<Secret, ordered_json>) {
      wipe_json(secret_);
    } else {
      detail::wipe(secret_);
    }
  }
  Secret secret_;
};

MaskedStr credential_field(const ordered_json& credentials, const char* key) {
  const auto it = credentials.find(key);
  // A missing key and a value of the wrong type give different errors. Both name the key, and
  // neither shows the value.
  if (it == credentials.end()) throw common::KeyError(std::string("'") + key + "'");
  if (!it->is_string()) {
    throw common::TypeError(std::string("'") + key + "' must be str, not " +
                            std::string(common::json_type_name(*it)));
  }
  return MaskedStr(it->get<std::string>());
}

}  // namespace

const HTTPRequestInfo& LAUNCH_UPLOAD_CONTRACT() {
  static detail::ContractCache cache([](const common::DeploymentSettings& settings) {
    // The only contract here with query parameters; http_launch_upload fills team_id through
    // param_map.
    return studio_contract(settings, "GET", "/studio/v1/games/builds/launch", "v1",
                           ordered_json{{"team_id", "{team_id}"}}, std::nullopt);
  });
  return cache.get();
}

const HTTPRequestInfo& REGISTER_UPLOAD_CONTRACT() {
  static detail::ContractCache cache([](const common::DeploymentSettings& settings) {
    // game_id is part of the path, so it comes from path_variable_map, while the body fields come
    // from body_map.
    return studio_contract(settings, "POST", "/studio/v1/games/{game_id}/builds", "v2",
                           std::nullopt,
                           ordered_json{{"build_description", "{build_description}"},
                                        {"access_key", "{access_key}"},
                                        {"region", "{region}"},
                                        {"trivial_req", "{trivial_req}"}});
  });
  return cache.get();
}

const HTTPRequestInfo& CHECK_BUILD_CONTINUE_UPLOAD_CONTRACT() {
  static detail::ContractCache cache([](const common::DeploymentSettings& settings) {
    // The path is fixed here and game_id moves into the body, so the call sets no path variables.
    return studio_contract(settings, "POST", "/studio/v1/builds/continue-upload", "v2",
                           std::nullopt,
                           ordered_json{{"build_id", "{build_id}"},
                                        {"game_id", "{game_id}"},
                                        {"trivial_req", "{trivial_req}"}});
  });
  return cache.get();
}

const HTTPRequestInfo& FINISH_UPLOAD_CONTRACT() {
  static detail::ContractCache cache([](const common::DeploymentSettings& settings) {
    // The reverse of registering: build_id is in the path and game_id in the body.
    return studio_contract(settings, "PUT", "/studio/v1/upload/game/{build_id}", "v2", std::nullopt,
                           ordered_json{{"status", "{status}"},
                                        {"game_id", "{game_id}"},
                                        {"error_code", "{error_code}"},
                                        {"drm_auto_apply", "{drm_auto_apply}"}});
  });
  return cache.get();
}

RemoteStorageS3Info decrypt_remote_storage_s3_info(const RequestValue::Map& value,
                                                   const MaskedStr& private_key) {
  // The RSA step yields the AES key. The inner scope wipes trivial_ack as soon as the key is out,
  // before the second field is read.
  Wiped<MaskedStr> key([&] {
    Wiped<MaskedStr> trivial_ack(bounded_secret(value, "trivial_ack", kMaxTrivialAckLength));
    return common::crypto::rsa_2048_decrypt(trivial_ack.get().value(), private_key);
  }());
  Wiped<MaskedStr> registry_info(bounded_secret(value, "registry_info", kMaxRegistryInfoLength));
  // The vector is part of K, so it is a secret as well.
  Wiped<std::string> iv(std::string(common::utf8_prefix(key.get().value(), 16)));
  Wiped<std::string> plain(
      common::crypto::aes_cbc_decrypt(registry_info.get().value(), key.get(), iv.get()));
  // Parsed without exceptions: a parse error quotes the text it stopped at.
  Wiped<ordered_json> credentials(ordered_json::parse(plain.get(), nullptr, false));
  // With exceptions off, a failed parse returns a discarded value, which has to be ruled out
  // before any access.
  if (credentials.get().is_discarded()) {
    throw common::ValueError("the decrypted registry_info is not JSON");
  }
  // In nlohmann::json, find on an array or a number just finds nothing, so without this test the
  // error would wrongly speak of a missing key.
  if (!credentials.get().is_object()) {
    throw common::TypeError("the decrypted registry_info must be dict, not " +
                            std::string(common::json_type_name(credentials.get())));
  }
  // Each field is a masked copy of its own, because the document behind it is wiped on return.
  return RemoteStorageS3Info{.bucket_name = credential_field(credentials.get(), "bucket_name"),
                             .access_key = credential_field(credentials.get(), "access_key"),
                             .secret_key = credential_field(credentials.get(), "secret_key"),
                             .region_name = credential_field(credentials.get(), "region_name")};
}

namespace {

// Key pairs being made for the exchanges to come, oldest first.
struct KeyPairReserve {
  std::mutex mutex;
  std::deque<std::future<common::crypto::RsaKeyPair>> pairs;
};

KeyPairReserve& key_pair_reserve() {
  static KeyPairReserve reserve;
  return reserve;
}

// A new key pair for one exchange: a reserved one, else one made now.
common::crypto::RsaKeyPair exchange_key_pair() {
  std::future<common::crypto::RsaKeyPair> reserved;
  {
    KeyPairReserve& reserve = key_pair_reserve();
    const std::lock_guard lock(reserve.mutex);
    if (!reserve.pairs.empty()) {
      reserved = std::move(reserve.pairs.front());
      reserve.pairs.pop_front();
    }
  }
  if (reserved.valid()) {
    try {
      return reserved.get();
    } catch (const std::exception&) {
      // Made again below, where its failure is the exchange's.
    }
  }
  return common::crypto::rsa_2048_generate_key_pair();
}

// "previous_build_id": the game's last finished build, when the answer names
// one as text (null or absent: none).
std::optional<std::string> previous_build_id(const RequestValue::Map& map) {
  const RequestValue* value = common::find_value(map, "previous_build_id");
  if (value == nullptr) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&value->variant())) return *text;
  return std::nullopt;
}

}  // namespace

ExchangeKeyPairs::ExchangeKeyPairs(std::size_t count) {
  KeyPairReserve& reserve = key_pair_reserve();
  const std::lock_guard lock(reserve.mutex);
  while (reserve.pairs.size() < count) {
    reserve.pairs.push_back(std::async(
        std::launch::async, [] { return common::crypto::rsa_2048_generate_key_pair(); }));
  }
}

ExchangeKeyPairs::~ExchangeKeyPairs() {
  std::deque<std::future<common::crypto::RsaKeyPair>> left;
  {
    KeyPairReserve& reserve = key_pair_reserve();
    const std::lock_guard lock(reserve.mutex);
    left.swap(reserve.pairs);
  }
  for (auto& pair : left) {
    try {
      pair.get();
    } catch (...) {  // unused: its failure does not matter
    }
  }
}

common::ServiceResult<LaunchUploadData> http_launch_upload(
    common::ZEPRAEnv env, const std::string& team_id,
    const common::ZEPRAUserAccessToken& access_token, const std::string& caller_id) {
  HTTPRequestArgs args;
  args.env = env;
  args.param_map = TokenValueMap{{"team_id", team_id}};
  args.header_map = header_values(access_token, caller_id);
  const common::HTTPResponse response = common::make_http_request(LAUNCH_UPLOAD_CONTRACT(), args);
  // The access key is a secret: masked in the response log too.
  static const common::SensitiveKeys sensitive = {{"access_key"}};
  // A response without a body is handled like one with an empty body.
  const common::ZumbraResponse handled = common::handle_zumbra_api_code_message_value(
      "launch upload", response.status_code, response.text.value_or(""), sensitive);
  const RequestValue::Map* value = value_map(handled);
  // Status and code still reach the caller, who can tell from them how the request ended.
  if (value == nullptr) return {response.status_code, handled.code, std::nullopt};
  // The record is complete or absent: an exception from one field drops the others, too.
  try {
    return {response.status_code, handled.code,
            LaunchUploadData{.access_key = detail::secret_field(*value, "access_key"),
                             .protocol = detail::text_field(*value, "protocol"),
                             .group_id = detail::text_field(*value, "group_id")}};
  } catch (const std::exception&) {
    log_unreadable("launch upload");
    return {response.status_code, handled.code, std::nullopt};
  }
}

common::ServiceResult<RegisterUploadData> http_register_upload(
    common::ZEPRAEnv env, const std::string& game_id,
    const common::ZEPRAUserAccessToken& access_token, const MaskedStr& access_key,
    const std::string& region, const std::string& caller_id, const std::string& build_description) {
  common::crypto::RsaKeyPair pair = exchange_key_pair();
  Wiped<MaskedStr> private_key(std::move(pair.private_key));
  HTTPRequestArgs args;
  args.env = env;
  args.path_variable_map = TokenValueMap{{"game_id", game_id}};
  args.header_map = header_values(access_token, caller_id);
  args.body_map = TokenValueMap{{"build_description", build_description},
                                {"access_key", access_key},
                                {"region", region},
                                {"trivial_req", MaskedStr(pair.public_key)}};
  const common::HTTPResponse response = common::make_http_request(REGISTER_UPLOAD_CONTRACT(), args);
  const common::ZumbraResponse handled = common::handle_zumbra_api_code_message_value(
      "register build", response.status_code, response.text.value_or(""),
      key_exchange_sensitive_keys());
  const RequestValue::Map* value = value_map(handled);
  if (value == nullptr) return {response.status_code, handled.code, std::nullopt};
  try {
    RegisterUploadData record{.build_id = detail::build_id_field(*value, "build_id"),
                              .build_version = detail::integer_field(*value, "build_version")};
    record.s3_info = decrypt_remote_storage_s3_info(*value, private_key.get());
    record.previous_build_id = previous_build_id(*value);
    return {response.status_code, handled.code, std::move(record)};
  } catch (const std::exception&) {
    log_unreadable("register build");
    return {response.status_code, handled.code, std::nullopt};
  }
}

common::ServiceResult<ContinueUploadData> http_check_build_continue_upload(
    common::ZEPRAEnv env, const std::string& caller_id,
    const common::ZEPRAUserAccessToken& access_token, const std::string& game_id,
    const std::optional<std::string>& build_id) {
  common::crypto::RsaKeyPair pair = exchange_key_pair();
  Wiped<MaskedStr> private_key(std::move(pair.private_key));
  HTTPRequestArgs args;
  args.env = env;
  args.header_map = header_values(access_token, caller_id);
  args.body_map = TokenValueMap{{"build_id", build_id ? RequestValue(*build_id) : RequestValue()},
                                {"game_id", game_id},
                                {"trivial_req", MaskedStr(pair.public_key)}};
  const common::HTTPResponse response =
      common::make_http_request(CHECK_BUILD_CONTINUE_UPLOAD_CONTRACT(), args);
  const common::ZumbraResponse handled = common::handle_zumbra_api_code_message_value(
      "check build continue upload", response.status_code, response.text.value_or(""),
      key_exchange_sensitive_keys());
  const RequestValue::Map* value = value_map(handled);
  if (value == nullptr) return {response.status_code, handled.code, std::nullopt};
  try {
    ContinueUploadData record{.build_id = detail::build_id_field(*value, "build_id")};
    const std::string status_text = detail::text_field(*value, "upload_status");
    const std::optional<UploadStatus> status = upload_status_from_text(status_text);
    if (!status) throw common::ValueError("'" + status_text + "' is not a valid UploadStatus");
    record.upload_status = *status;
    const RequestValue* detail_value = common::find_value(*value, "detail");
    if (detail_value != nullptr && !detail_value->is_null()) {
      const RequestValue::Map& detail = detail::map_field(*value, "detail");
      record.build_version = detail::integer_field(detail, "build_version");
      record.s3_info = decrypt_remote_storage_s3_info(detail, private_key.get());
      record.previous_build_id = previous_build_id(detail);
    }
    return {response.status_code, handled.code, std::move(record)};
  } catch (const std::exception&) {
    log_unreadable("check build continue upload");
    return {response.status_code, handled.code, std::nullopt};
  }
}

common::ServiceResult<bool> http_finish_upload(common::ZEPRAEnv env, const std::string& build_id,
                                               const common::ZEPRAUserAccessToken& access_token,
                                               UploadStatus status, const std::string& game_id,
                                               const std::string& caller_id,
                                               std::optional<UploaderResult> error_code,
                                               bool drm_auto_apply) {
  if (status == UploadStatus::FAIL && !error_code) {
    throw common::ValueError("error_code must be provided when status is FAIL.");
  }
  HTTPRequestArgs args;
  args.env = env;
  args.path_variable_map = TokenValueMap{{"build_id", build_id}};
  args.header_map = header_values(access_token, caller_id);
  args.body_map =
      TokenValueMap{{"status", std::string(to_string(status))},
                    {"game_id", game_id},
                    {"error_code", error_code ? RequestValue(to_int(*error_code)) : RequestValue()},
                    {"drm_auto_apply", drm_auto_apply}};
  const common::HTTPResponse response = common::make_http_request(FINISH_UPLOAD_CONTRACT(), args);
  const common::ZumbraResponse handled = common::handle_zumbra_api_code_message_value(
      "finish upload", response.status_code, response.text.value_or(""));
  const RequestValue::Map* value = value_map(handled);
  if (value == nullptr) return {response.status_code, handled.code, false};
  try {
    const bool success = detail::boolean_field(*value, "success");
    if (!success) common::add_to_answer_note("success false");
    return {response.status_code, handled.code, success};
  } catch (const std::exception&) {
    log_unreadable("finish upload");
    return {response.status_code, handled.code, false};
  }
}

}  // namespace zepra::uploader
