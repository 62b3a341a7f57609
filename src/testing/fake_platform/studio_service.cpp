#include "testing/fake_platform/studio_service.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace zepra::test {
namespace {

using nlohmann::ordered_json;

// --- The server's side of the key exchange, on OpenSSL's EVP calls alone. ---

struct PkeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};

std::string base64_encode(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string base64_decode(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) throw std::invalid_argument("not Base64");
  std::string out(3 * text.size() / 4, '\0');
  const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (written < 0) throw std::invalid_argument("not Base64");
  // EVP_DecodeBlock counts the padding as data.
  std::size_t size = static_cast<std::size_t>(written);
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) --size;
  out.resize(size);
  return out;
}

std::string hex_encode(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0f];
  }
  return out;
}

std::string random_text(std::size_t length) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string bytes(length, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(length)) != 1) {
    throw std::runtime_error("no random bytes");
  }
  for (char& c : bytes) c = kAlphabet[static_cast<unsigned char>(c) % (sizeof(kAlphabet) - 1)];
  return bytes;
}

// RSAES-PKCS1-v1_5 under a Base64 DER SubjectPublicKeyInfo; Base64 out.
std::string rsa_encrypt(const std::string& message, const std::string& public_key_base64) {
  const std::string der = base64_decode(public_key_base64);
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    throw std::invalid_argument("not an RSA public key");
  }
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  std::size_t size = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &size,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
    throw std::invalid_argument("RSA encryption cannot start");
  }
  std::string out(size, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
    throw std::invalid_argument("RSA encryption failed");
  }
  out.resize(size);
  return base64_encode(out);
}

// AES-256-CBC with PKCS#7 under the 32 bytes of `key`, its first 16 as the
// vector; hex out.
std::string aes_encrypt(const std::string& plain, const std::string& key) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  const auto* key_bytes = reinterpret_cast<const unsigned char*>(key.data());
  if (key.size() != 32 || !ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key_bytes, key_bytes) != 1) {
    throw std::runtime_error("AES cannot start");
  }
  std::string out(plain.size() + 16, '\0');
  int written = 0;
  int last = 0;
  if (EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + written,
                          &last) != 1) {
    throw std::runtime_error("AES failed");
  }
  out.resize(static_cast<std::size_t>(written + last));
  return hex_encode(out);
}

// --- Answers. ---

ScriptedResponse json_answer(int status, const ordered_json& body) {
  return ScriptedResponse{.status = status, .body = body.dump()};
}

ScriptedResponse code_answer(std::int64_t code, const std::string& message,
                             ordered_json value = nullptr) {
  return json_answer(200, {{"code", code}, {"message", message}, {"value", std::move(value)}});
}

ScriptedResponse ok_answer(ordered_json value) { return code_answer(0, "OK", std::move(value)); }

std::optional<ordered_json> json_body(const RecordedRequest& request) {
  ordered_json body = ordered_json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  return body;
}

std::string string_member(const ordered_json& body, const char* key) {
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool continuable(const std::string& status) {
  return status == "IN_PROGRESS" || status == "STOPPED";
}

}  // namespace

ordered_json demo_product_meta() {
  return ordered_json{{"product_no", StudioService::DEMO_PRODUCT_NO},
                      {"game_id", StudioService::DEMO_GAME_ID},
                      {"game_no", 1001},
                      {"product_name", "Demo Game"},
                      {"product_type", "GAME"},
                      {"product_detail_type", "BASE_GAME"},
                      {"demo_yn", "Y"},
                      {"group_id", StudioService::DEMO_GROUP_ID},
                      {"project_id", StudioService::DEMO_PROJECT_ID},
                      {"plan_status", "IN_SERVICE"},
                      {"sale_status", "ON_SALE"},
                      {"shop_item_id", nullptr},
                      {"base_board_seq", nullptr}};
}

struct StudioService::State {
  mutable std::mutex mutex;
  std::map<std::string, ordered_json> products;   // by game id
  std::map<std::string, std::string> group_keys;  // launch access keys by group id
  std::vector<Build> builds;
  std::map<std::string, ordered_json> released;  // explicit released versions by game id
  StorageCredentials credentials;
  TokenValidator validator;
  TokenRefusal refusal = TokenRefusal::HTTP_401;
  std::optional<std::int64_t> migration_code;
  std::optional<std::int64_t> access_code;
  ordered_json exception_filelist = {{"exception_filelist", {"*.pdb", "*.log", "Saved/Logs/"}}};
  int next_build = 1;
  std::vector<std::string> issued_keys;
  AnswerRewriter rewriter;

  ScriptedResponse rewritten(const std::string& path, ScriptedResponse response) const {
    AnswerRewriter rewrite;
    {
      std::lock_guard lock(mutex);
      rewrite = rewriter;
    }
    if (!rewrite) return response;
    ordered_json body = ordered_json::parse(response.body, nullptr, false);
    if (body.is_discarded()) return response;
    rewrite(path, body);
    response.body = body.dump();
    return response;
  }

  std::string new_build_id() {
    char text[32];
    std::snprintf(text, sizeof text, "B%06d", next_build++);
    return text;
  }
  Build* find_build(const std::string& build_id) {
    for (Build& build : builds) {
      if (build.build_id == build_id) return &build;
    }
    return nullptr;
  }

  // The refusal answer when the bearer token is not accepted.
  std::optional<ScriptedResponse> refuse(const RecordedRequest& request) const {
    const std::string authorization = request.header("Authorization").value_or("");
    constexpr std::string_view kBearer = "Bearer ";
    TokenValidator check;
    TokenRefusal how;
    {
      std::lock_guard lock(mutex);
      check = validator;
      how = refusal;
    }
    if (authorization.starts_with(kBearer) && check &&
        check(std::string_view(authorization).substr(kBearer.size()))) {
      return std::nullopt;
    }
    const ordered_json body = {
        {"code", 40101}, {"message", "the access token is not valid"}, {"value", nullptr}};
    return json_answer(how == TokenRefusal::HTTP_401 ? 401 : 200, body);
  }

  // "trivial_ack" and "registry_info" for the public key a call sent.
  ordered_json key_exchange(const std::string& public_key) {
    std::string k = random_text(32);
    const ordered_json credentials_json = {{"bucket_name", credentials.bucket_name},
                                           {"access_key", credentials.access_key},
                                           {"secret_key", credentials.secret_key},
                                           {"region_name", credentials.region_name}};
    ordered_json out = {{"trivial_ack", rsa_encrypt(k, public_key)},
                        {"registry_info", aes_encrypt(credentials_json.dump(), k)}};
    issued_keys.push_back(std::move(k));
    return out;
  }

  ScriptedResponse product_meta(const RecordedRequest& request) {
    const auto game = request.params.find("game_id");
    if (game == request.params.end()) return code_answer(4000, "game_id is required");
    std::lock_guard lock(mutex);
    const auto product = products.find(game->second);
    if (product == products.end()) return code_answer(4040, "product not found");
    return ok_answer(product->second);
  }

  ScriptedResponse launch(const RecordedRequest& request) {
    const auto team = request.params.find("team_id");
    if (team == request.params.end()) return code_answer(4000, "team_id is required");
    std::lock_guard lock(mutex);
    const auto key = group_keys.find(team->second);
    if (key == group_keys.end()) return code_answer(4030, "no upload access to the group");
    return ok_answer({{"access_key", key->second}, {"protocol", "s3"}, {"group_id", team->second}});
  }

  // The id of the game's last build that finished with SUCCESS (the highest
  // version), or null.
  ordered_json last_finished(const std::string& game_id) const {
    const Build* latest = nullptr;
    for (const Build& build : builds) {
      if (build.game_id == game_id && build.status == "SUCCESS" &&
          (!latest || build.build_version > latest->build_version)) {
        latest = &build;
      }
    }
    return latest ? ordered_json(latest->build_id) : ordered_json(nullptr);
  }

  ScriptedResponse register_build(const RecordedRequest& request, const std::string& game_id) {
    const auto body = json_body(request);
    if (!body) return json_answer(400, {{"code", 4000}, {"message", "the body is not JSON"}});
    const std::string public_key = string_member(*body, "trivial_req");
    std::lock_guard lock(mutex);
    const auto product = products.find(game_id);
    if (product == products.end()) return code_answer(4040, "product not found");
    const auto key = group_keys.find(product->second.value("group_id", ""));
    if (key == group_keys.end() || string_member(*body, "access_key") != key->second) {
      return code_answer(4031, "the upload access key is not valid");
    }
    ordered_json exchange;
    try {
      exchange = key_exchange(public_key);
    } catch (const std::exception&) {
      return code_answer(4002, "trivial_req is not a usable public key");
    }
    Build build{.build_id = new_build_id(), .game_id = game_id, .status = "IN_PROGRESS"};
    for (const Build& earlier : builds) {
      if (earlier.game_id == game_id) {
        build.build_version = std::max(build.build_version, earlier.build_version);
      }
    }
    ++build.build_version;
    build.description = string_member(*body, "build_description");
    build.region = string_member(*body, "region");
    const ordered_json previous = last_finished(game_id);
    builds.push_back(build);
    return ok_answer({{"build_id", build.build_id},
                      {"build_version", build.build_version},
                      {"trivial_ack", exchange["trivial_ack"]},
                      {"registry_info", exchange["registry_info"]},
                      {"previous_build_id", previous}});
  }

  ScriptedResponse continue_upload(const RecordedRequest& request) {
    const auto body = json_body(request);
    if (!body) return json_answer(400, {{"code", 4000}, {"message", "the body is not JSON"}});
    const std::string game_id = string_member(*body, "game_id");
    const std::string public_key = string_member(*body, "trivial_req");
    std::lock_guard lock(mutex);
    if (migration_code) return code_answer(*migration_code, "a migration is in progress");
    const Build* found = nullptr;
    const auto requested = body->find("build_id");
    if (requested != body->end() && requested->is_string()) {
      found = find_build(requested->get<std::string>());
      if (found == nullptr || found->game_id != game_id) {
        return code_answer(1000, "game build not found");
      }
    } else {
      for (auto it = builds.rbegin(); it != builds.rend() && !found; ++it) {
        if (it->game_id == game_id && continuable(it->status)) found = &*it;
      }
    }
    if (access_code) {
      // The build is named, but its storage is not given away.
      ordered_json value = nullptr;
      if (found != nullptr && *access_code == 1003) {
        value = {
            {"build_id", found->build_id}, {"upload_status", found->status}, {"detail", nullptr}};
      }
      return code_answer(*access_code, "access denied", std::move(value));
    }
    if (found == nullptr || !continuable(found->status)) {
      return code_answer(1005, "no build to continue");
    }
    ordered_json exchange;
    try {
      exchange = key_exchange(public_key);
    } catch (const std::exception&) {
      return code_answer(4002, "trivial_req is not a usable public key");
    }
    return ok_answer({{"build_id", found->build_id},
                      {"upload_status", found->status},
                      {"detail",
                       {{"build_version", found->build_version},
                        {"trivial_ack", exchange["trivial_ack"]},
                        {"registry_info", exchange["registry_info"]},
                        {"previous_build_id", last_finished(game_id)}}}});
  }

  ScriptedResponse finish(const RecordedRequest& request, const std::string& build_id) {
    const auto body = json_body(request);
    if (!body) return json_answer(400, {{"code", 4000}, {"message", "the body is not JSON"}});
    std::lock_guard lock(mutex);
    if (migration_code) return code_answer(*migration_code, "a migration is in progress");
    Build* build = find_build(build_id);
    if (build == nullptr || build->game_id != string_member(*body, "game_id")) {
      return code_answer(1000, "game build not found");
    }
    const std::string status = string_member(*body, "status");
    const auto error_code = body->find("error_code");
    const bool has_error_code = error_code != body->end() && error_code->is_number_integer();
    if ((status != "SUCCESS" && status != "FAIL") || (status == "FAIL" && !has_error_code)) {
      return code_answer(4000, "status SUCCESS, or FAIL with an error_code, is required");
    }
    if (!continuable(build->status)) return ok_answer({{"success", false}});
    build->status = status;
    build->error_code = has_error_code
                            ? std::optional<std::int64_t>(error_code->get<std::int64_t>())
                            : std::nullopt;
    const auto drm = body->find("drm_auto_apply");
    build->drm_auto_apply = drm != body->end() && drm->is_boolean() && drm->get<bool>();
    return ok_answer({{"success", true}});
  }

  ScriptedResponse last_version(const RecordedRequest& request) {
    const auto code = request.params.find("service_code");
    if (code == request.params.end()) {
      return json_answer(200, {{"result", 4000}, {"message", "service_code is required"}});
    }
    std::lock_guard lock(mutex);
    if (const auto it = released.find(code->second); it != released.end()) {
      return json_answer(200, {{"result", 0}, {"message", "OK"}, {"value", it->second}});
    }
    const Build* latest = nullptr;
    for (const Build& build : builds) {
      if (build.game_id == code->second && build.status == "SUCCESS" &&
          (!latest || build.build_version > latest->build_version)) {
        latest = &build;
      }
    }
    if (latest == nullptr) {
      return json_answer(200, {{"result", 19005}, {"message", "no version info for the game"}});
    }
    return json_answer(200, {{"result", 0},
                             {"message", "OK"},
                             {"value",
                              {{"service_code", code->second},
                               {"build_id", latest->build_id},
                               {"build_version", latest->build_version}}}});
  }
};

StudioService::StudioService(FakePlatform& platform) : state_(std::make_shared<State>()) {
  set_accepted_token(std::string(DEFAULT_ACCESS_TOKEN));
  add_product(demo_product_meta());
  // Handlers hold the state, so that a platform outliving the service still
  // answers from it.
  std::shared_ptr<State> state = state_;
  auto authenticated = [state](auto work) {
    return [state, work](const RecordedRequest& request, const PathCaptures& captures) {
      if (auto refusal = state->refuse(request)) return *refusal;
      return state->rewritten(request.path, work(*state, request, captures));
    };
  };
  platform.handle("GET", "/studio/v1/products/meta",
                  authenticated([](State& s, const RecordedRequest& r, const PathCaptures&) {
                    return s.product_meta(r);
                  }));
  platform.handle("GET", "/studio/v1/games/builds/launch",
                  authenticated([](State& s, const RecordedRequest& r, const PathCaptures&) {
                    return s.launch(r);
                  }));
  platform.handle("POST", "/studio/v1/games/([^/]+)/builds",
                  authenticated([](State& s, const RecordedRequest& r, const PathCaptures& c) {
                    return s.register_build(r, c.at(0));
                  }));
  platform.handle("POST", "/studio/v1/builds/continue-upload",
                  authenticated([](State& s, const RecordedRequest& r, const PathCaptures&) {
                    return s.continue_upload(r);
                  }));
  platform.handle("PUT", "/studio/v1/upload/game/([^/]+)",
                  authenticated([](State& s, const RecordedRequest& r, const PathCaptures& c) {
                    return s.finish(r, c.at(0));
                  }));
  platform.handle(
      "POST", "/plmx/apiv1/get_last_version",
      [state](const RecordedRequest& r, const PathCaptures&) { return state->last_version(r); });
  platform.handle("GET", "/config/exception_filelist.json",
                  [state](const RecordedRequest&, const PathCaptures&) {
                    std::lock_guard lock(state->mutex);
                    return json_answer(200, state->exception_filelist);
                  });
}

StudioService::~StudioService() = default;

void StudioService::add_product(ordered_json meta) {
  const std::string game_id = meta.at("game_id").get<std::string>();
  const std::string group_id = meta.at("group_id").get<std::string>();
  std::lock_guard lock(state_->mutex);
  state_->products[game_id] = std::move(meta);
  if (!state_->group_keys.contains(group_id)) {
    state_->group_keys[group_id] = "LK-" + random_text(24);
  }
}

std::optional<std::string> StudioService::launch_access_key(const std::string& group_id) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->group_keys.find(group_id);
  if (it == state_->group_keys.end()) return std::nullopt;
  return it->second;
}

void StudioService::set_storage_credentials(StorageCredentials credentials) {
  std::lock_guard lock(state_->mutex);
  state_->credentials = std::move(credentials);
}

StudioService::StorageCredentials StudioService::storage_credentials() const {
  std::lock_guard lock(state_->mutex);
  return state_->credentials;
}

void StudioService::set_token_validator(TokenValidator validator) {
  std::lock_guard lock(state_->mutex);
  state_->validator = std::move(validator);
}

void StudioService::set_accepted_token(std::string token) {
  set_token_validator(
      [token = std::move(token)](std::string_view given) { return given == token; });
}

void StudioService::set_token_refusal(TokenRefusal refusal) {
  std::lock_guard lock(state_->mutex);
  state_->refusal = refusal;
}

void StudioService::set_migration_code(std::optional<std::int64_t> code) {
  std::lock_guard lock(state_->mutex);
  state_->migration_code = code;
}

void StudioService::set_access_code(std::optional<std::int64_t> code) {
  std::lock_guard lock(state_->mutex);
  state_->access_code = code;
}

std::string StudioService::add_build(const std::string& game_id, const std::string& status) {
  std::lock_guard lock(state_->mutex);
  Build build{.build_id = state_->new_build_id(), .game_id = game_id, .status = status};
  for (const Build& earlier : state_->builds) {
    if (earlier.game_id == game_id) {
      build.build_version = std::max(build.build_version, earlier.build_version);
    }
  }
  ++build.build_version;
  state_->builds.push_back(build);
  return build.build_id;
}

bool StudioService::stop_build(const std::string& build_id) {
  std::lock_guard lock(state_->mutex);
  Build* build = state_->find_build(build_id);
  if (build == nullptr || build->status != "IN_PROGRESS") return false;
  build->status = "STOPPED";
  return true;
}

bool StudioService::abort_build(const std::string& build_id) {
  std::lock_guard lock(state_->mutex);
  Build* build = state_->find_build(build_id);
  if (build == nullptr || !continuable(build->status)) return false;
  build->status = "FAIL";
  build->error_code = 3;  // ABORTED
  return true;
}

std::vector<StudioService::Build> StudioService::builds() const {
  std::lock_guard lock(state_->mutex);
  return state_->builds;
}

std::optional<StudioService::Build> StudioService::build(const std::string& build_id) const {
  std::lock_guard lock(state_->mutex);
  const Build* found = state_->find_build(build_id);
  if (found == nullptr) return std::nullopt;
  return *found;
}

void StudioService::set_last_version(const std::string& game_id,
                                     std::optional<ordered_json> value) {
  std::lock_guard lock(state_->mutex);
  if (value) {
    state_->released[game_id] = std::move(*value);
  } else {
    state_->released.erase(game_id);
  }
}

std::vector<std::string> StudioService::issued_exchange_keys() const {
  std::lock_guard lock(state_->mutex);
  return state_->issued_keys;
}

void StudioService::set_answer_rewriter(AnswerRewriter rewriter) {
  std::lock_guard lock(state_->mutex);
  state_->rewriter = std::move(rewriter);
}

void StudioService::set_exception_filelist(ordered_json document) {
  std::lock_guard lock(state_->mutex);
  state_->exception_filelist = std::move(document);
}

}  // namespace zepra::test
