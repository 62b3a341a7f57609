#include "testing/fake_platform/sign_in_service.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#else
#include <iconv.h>
#endif

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace zepra::test {
namespace {

using Json = nlohmann::ordered_json;

std::string base64url(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(length));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
  return out;
}

std::string random_hex(std::size_t bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (const char c : random_bytes(bytes)) {
    out += DIGITS[(static_cast<unsigned char>(c) >> 4) & 0xf];
    out += DIGITS[static_cast<unsigned char>(c) & 0xf];
  }
  return out;
}

std::optional<std::string> from_hex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]);
    const int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

// AES-128-ECB with PKCS#7 padding; absent when the key or the data is wrong.
std::optional<std::string> aes_128_ecb_decrypt(const std::string& data, const std::string& key) {
  if (key.size() != 16 || data.empty() || data.size() % 16 != 0) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  std::string out(data.size() + 16, '\0');
  int written = 0;
  int last = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), nullptr) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                        reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + written,
                          &last) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(written + last));
  return out;
}

// CP949 bytes to UTF-8; absent for bytes that are no valid sequence.
// The system's own converter, not the client's code.
std::optional<std::string> cp949_to_utf8(const std::string& bytes) {
#if defined(_WIN32)
  if (bytes.empty()) return std::string();
  const int length = static_cast<int>(bytes.size());
  const int wide_length =
      MultiByteToWideChar(949, MB_ERR_INVALID_CHARS, bytes.data(), length, nullptr, 0);
  if (wide_length <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(wide_length), L'\0');
  MultiByteToWideChar(949, MB_ERR_INVALID_CHARS, bytes.data(), length, wide.data(), wide_length);
  const int out_length =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(out_length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_length, out.data(), out_length, nullptr,
                      nullptr);
  return out;
#else
  iconv_t cd = iconv_open("UTF-8", "CP949");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv has no CP949");
  std::string in = bytes;
  std::string out(bytes.size() * 4 + 4, '\0');
  char* in_ptr = in.data();
  std::size_t in_left = in.size();
  char* out_ptr = out.data();
  std::size_t out_left = out.size();
  const std::size_t converted = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
  iconv_close(cd);
  if (converted == static_cast<std::size_t>(-1) || in_left != 0) return std::nullopt;
  out.resize(out.size() - out_left);
  return out;
#endif
}

ScriptedResponse answer(int code, const std::string& message, Json value = nullptr) {
  Json body = {{"code", code}, {"message", message}, {"value", std::move(value)}};
  return ScriptedResponse{.body = body.dump()};
}

bool is_text(const Json& object, const char* key) {
  return object.is_object() && object.contains(key) && object.at(key).is_string();
}

}  // namespace

struct FakeSignInService::State {
  struct AccessToken {
    std::string transaction_id;
    std::int64_t expire_ms;
  };
  struct Transaction {
    std::string user_id;
    std::string client_id;
    std::string refresh_token;  // the one currently valid
  };

  mutable std::mutex mutex;
  SignInServiceOptions options;
  std::map<std::string, AccessToken> access_tokens;
  std::map<std::string, std::string> refresh_tokens;  // token -> transaction
  std::map<std::string, Transaction> transactions;
  std::vector<std::string> issued_access;
  std::vector<std::string> issued_refresh;

  std::int64_t now_ms() const {
    if (options.now_ms) return options.now_ms();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  const SignInClient* client(const Json& body) const {
    if (!is_text(body, "client_id") || !is_text(body, "service_id")) return nullptr;
    for (const SignInClient& c : options.clients) {
      if (c.client_id == body.at("client_id").get<std::string>() &&
          c.service_id == body.at("service_id").get<std::string>()) {
        return &c;
      }
    }
    return nullptr;
  }

  bool valid_access(const std::string& token, std::string* transaction = nullptr) const {
    const auto it = access_tokens.find(token);
    if (it == access_tokens.end() || it->second.expire_ms <= now_ms()) return false;
    if (!transactions.contains(it->second.transaction_id)) return false;
    if (transaction) *transaction = it->second.transaction_id;
    return true;
  }

  // Issues a new pair for `transaction_id` (mutex held) and gives the answer's value.
  Json issue(const std::string& transaction_id) {
    Transaction& transaction = transactions.at(transaction_id);
    const std::int64_t lifetime = options.access_token_lifetime.count();
    const std::int64_t expire = now_ms() + lifetime;
    const Json header = {{"alg", "HS256"}, {"typ", "JWT"}};
    const Json payload = {
        {"sub", transaction.user_id}, {"jti", random_hex(12)}, {"expire_time", expire}};
    const std::string access = base64url(header.dump()) + "." + base64url(payload.dump()) + "." +
                               base64url(random_bytes(32));
    const std::string refresh = base64url(random_bytes(32));
    access_tokens[access] = {transaction_id, expire};
    refresh_tokens.erase(transaction.refresh_token);
    refresh_tokens[refresh] = transaction_id;
    transaction.refresh_token = refresh;
    issued_access.push_back(access);
    issued_refresh.push_back(refresh);

    const SignInAccount* account = nullptr;
    for (const auto& a : options.accounts) {
      if (a.user_id == transaction.user_id) account = &a;
    }
    const Json member = {{"account_type", 1},
                         {"member_no", account ? account->member_no : 0},
                         {"nickname", account ? account->nickname : ""},
                         {"profile_img_url", ""},
                         {"country_cd", "KR"},
                         {"language_cd", "ko"},
                         {"timezone", "Asia/Seoul"},
                         {"utc_offset", 540},
                         {"reg_dt", 1700000000000},
                         {"person_verify_yn", "N"},
                         {"email_verify_yn", "Y"},
                         {"login_country_cd", "KR"},
                         {"provider_cd", "KV"},
                         {"email", transaction.user_id},
                         {"provider_user_id", transaction.user_id},
                         {"parent_verify_yn", "N"},
                         {"birth_dt", 19900101},
                         {"age", 36},
                         {"pwd_campaign_yn", "N"}};
    std::string service_id;
    for (const auto& c : options.clients) {
      if (c.client_id == transaction.client_id) service_id = c.service_id;
    }
    return Json{{"access_token", access},
                {"refresh_token", refresh},
                {"expires_in", lifetime},
                {"expire_in", lifetime / 1000},
                {"member", member},
                {"user", {{"service_id", service_id}, {"user_id", transaction.user_id}}},
                {"transaction_id", transaction_id}};
  }

  void end(const std::string& transaction_id) {
    transactions.erase(transaction_id);
    std::erase_if(access_tokens,
                  [&](const auto& item) { return item.second.transaction_id == transaction_id; });
    std::erase_if(refresh_tokens, [&](const auto& item) { return item.second == transaction_id; });
  }

  ScriptedResponse policy(const RecordedRequest& request) const {
    auto param = [&request](const char* name) -> std::optional<std::string> {
      const auto it = request.params.find(name);
      if (it == request.params.end()) return std::nullopt;
      return it->second;
    };
    const auto group = param("policy_grp");
    const auto lang = param("client_lang");
    const auto nation = param("device_nation");
    const auto coverages = param("include_coverages");
    auto refuse = [](const std::string& message) {
      return ScriptedResponse{
          .body = Json{{"res_code", 1001}, {"res_message", message}, {"res_data", nullptr}}.dump()};
    };
    if (!group || group->empty() || !lang || lang->empty() || !nation || nation->empty()) {
      return refuse("missing parameter");
    }
    if (!coverages || (*coverages != "True" && *coverages != "False")) {
      return refuse("include_coverages must be True or False");
    }
    Json data = {{"is_default", true},       {"nation", *nation}, {"regulation", "GENERAL"},
                 {"timezone", "Asia/Seoul"}, {"utc_offset", 540}, {"lang", *lang}};
    std::lock_guard lock(mutex);
    if (*coverages == "True" && !options.coverages.empty()) data["coverages"] = options.coverages;
    return ScriptedResponse{
        .body = Json{{"res_code", 0}, {"res_message", "success"}, {"res_data", data}}.dump()};
  }

  ScriptedResponse sign_in(const RecordedRequest& request) {
    const Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || !request.header("Caller-ID")) {
      return answer(SIGN_IN_CODE_INVALID_PARAMETER, "invalid request");
    }
    std::lock_guard lock(mutex);
    const SignInClient* known = client(body);
    if (known == nullptr) return answer(SIGN_IN_CODE_INVALID_CLIENT, "unknown client");
    const Json& policy = body.contains("qzt_info") ? body.at("qzt_info") : Json();
    if (!policy.is_object() || !policy.contains("regulation") || !policy.contains("coverages")) {
      return answer(SIGN_IN_CODE_INVALID_PARAMETER, "client policy missing");
    }
    if (!is_text(body, "provider_cd") || body.at("provider_cd") != "KV") {
      return answer(SIGN_IN_CODE_INVALID_PARAMETER, "unsupported provider");
    }
    const Json& data = body.contains("provider_data") ? body.at("provider_data") : Json();
    if (!is_text(data, "user_id") || !is_text(data, "password")) {
      return answer(SIGN_IN_CODE_INVALID_PARAMETER, "invalid provider data");
    }
    std::optional<std::string> password = data.at("password").get<std::string>();
    if (known->password_key_hex) {
      const auto key = from_hex(*known->password_key_hex);
      const auto cipher = from_hex(*password);
      const auto plain = key && cipher ? aes_128_ecb_decrypt(*cipher, *key) : std::nullopt;
      password = plain ? cp949_to_utf8(*plain) : std::nullopt;
    }
    const std::string user_id = data.at("user_id").get<std::string>();
    const auto account = std::find_if(options.accounts.begin(), options.accounts.end(),
                                      [&](const SignInAccount& a) { return a.user_id == user_id; });
    if (account == options.accounts.end() || !password || *password != account->password) {
      return answer(SIGN_IN_CODE_WRONG_CREDENTIALS, "invalid user id or password");
    }
    const std::string transaction_id = random_hex(16);
    transactions[transaction_id] = {user_id, known->client_id, ""};
    return answer(0, "success", issue(transaction_id));
  }

  ScriptedResponse refresh(const RecordedRequest& request) {
    const Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || !request.header("Caller-ID") || !is_text(body, "refresh_token") ||
        !body.contains("qzt_info") || !body.at("qzt_info").is_object()) {
      return answer(SIGN_IN_CODE_INVALID_PARAMETER, "invalid request");
    }
    std::lock_guard lock(mutex);
    const SignInClient* known = client(body);
    if (known == nullptr) return answer(SIGN_IN_CODE_INVALID_CLIENT, "unknown client");
    const auto it = refresh_tokens.find(body.at("refresh_token").get<std::string>());
    if (it == refresh_tokens.end() || transactions.at(it->second).client_id != known->client_id) {
      return answer(SIGN_IN_CODE_INVALID_REFRESH_TOKEN, "invalid refresh token");
    }
    const std::string transaction_id = it->second;  // `issue` replaces the entry
    return answer(0, "success", issue(transaction_id));
  }

  ScriptedResponse sign_out(const RecordedRequest& request) {
    const std::string authorization = request.header("Authorization").value_or("");
    constexpr std::string_view BEARER = "Bearer ";
    const std::string token =
        authorization.starts_with(BEARER) ? authorization.substr(BEARER.size()) : "";
    std::lock_guard lock(mutex);
    std::string transaction;
    if (!valid_access(token, &transaction)) {
      return answer(SIGN_IN_CODE_TOKEN_EXPIRED, "token expired");
    }
    const Json body = Json::parse(request.body, nullptr, false);
    if (request.header("transaction-id").value_or("") != transaction ||
        !is_text(body, "session_type") ||
        (body.at("session_type") != "CURRENT" && body.at("session_type") != "REMOTE_LOGOUT")) {
      return answer(SIGN_IN_CODE_INVALID_PARAMETER, "invalid request");
    }
    end(transaction);
    return answer(0, "success");
  }
};

FakeSignInService::FakeSignInService(FakePlatform& platform, SignInServiceOptions options)
    : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  const std::shared_ptr<State> state = state_;
  platform.handle("GET", "/qzt/v2/client/policy/total",
                  [state](const RecordedRequest& request, const PathCaptures&) {
                    return state->policy(request);
                  });
  platform.handle("POST", "/sign/v2\\.1/pc/signin",
                  [state](const RecordedRequest& request, const PathCaptures&) {
                    return state->sign_in(request);
                  });
  platform.handle("POST", "/sign/v2\\.0/pc/refresh",
                  [state](const RecordedRequest& request, const PathCaptures&) {
                    return state->refresh(request);
                  });
  platform.handle("POST", "/sign/v1\\.0/user/signout",
                  [state](const RecordedRequest& request, const PathCaptures&) {
                    return state->sign_out(request);
                  });
}

void FakeSignInService::set_access_token_lifetime(std::chrono::milliseconds lifetime) {
  std::lock_guard lock(state_->mutex);
  state_->options.access_token_lifetime = lifetime;
}

std::optional<ScriptedResponse> FakeSignInService::check_bearer(
    const RecordedRequest& request) const {
  const std::string authorization = request.header("Authorization").value_or("");
  constexpr std::string_view BEARER = "Bearer ";
  if (authorization.starts_with(BEARER) &&
      is_access_token_valid(authorization.substr(BEARER.size()))) {
    return std::nullopt;
  }
  return answer(SIGN_IN_CODE_TOKEN_EXPIRED, "token expired");
}

bool FakeSignInService::is_access_token_valid(const std::string& token) const {
  std::lock_guard lock(state_->mutex);
  return state_->valid_access(token);
}

std::vector<std::string> FakeSignInService::issued_access_tokens() const {
  std::lock_guard lock(state_->mutex);
  return state_->issued_access;
}

std::vector<std::string> FakeSignInService::issued_refresh_tokens() const {
  std::lock_guard lock(state_->mutex);
  return state_->issued_refresh;
}

std::size_t FakeSignInService::open_sign_ins() const {
  std::lock_guard lock(state_->mutex);
  return state_->transactions.size();
}

}  // namespace zepra::test
