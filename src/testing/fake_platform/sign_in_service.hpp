#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/fake_platform/fake_platform.hpp"

namespace zepra::test {

// A client the sign-in service knows, identified by its client identifier.
struct SignInClient {
  std::string client_id;
  // The service identifier the client must name ("Launcher", "Portal Web").
  std::string service_id;
  // When set, passwords of this client arrive as the hex of AES-128-ECB over
  // their CP949 bytes under this key (32 hex digits); otherwise in clear.
  std::optional<std::string> password_key_hex;
};

// An account that can sign in; `password` is UTF-8.
struct SignInAccount {
  std::string user_id;
  std::string password;
  std::int64_t member_no = 1000001;
  std::string nickname = "demo";
};

struct SignInServiceOptions {
  std::vector<SignInClient> clients;
  std::vector<SignInAccount> accounts;
  // Lifetime of issued access tokens ("expires_in", and "expire_time" in the
  // token's payload).
  std::chrono::milliseconds access_token_lifetime{std::chrono::hours(1)};
  // The client policy's coverages; none makes the policy omit "coverages".
  std::vector<std::string> coverages;
  // "Now" in milliseconds since the Unix epoch (empty: the system clock).
  std::function<std::int64_t()> now_ms;
};

// Response codes of the service (HTTP status 200 with a non-zero "code").
inline constexpr int SIGN_IN_CODE_INVALID_PARAMETER = 40001;
inline constexpr int SIGN_IN_CODE_INVALID_CLIENT = 40003;
inline constexpr int SIGN_IN_CODE_WRONG_CREDENTIALS = 40004;
// An access token that is unknown, expired or of an ended sign-in.
inline constexpr int SIGN_IN_CODE_TOKEN_EXPIRED = 40101;
// A refresh token that is unknown, already used or of an ended sign-in.
inline constexpr int SIGN_IN_CODE_INVALID_REFRESH_TOKEN = 40102;

// The platform's sign-in and client-policy services on a `FakePlatform`,
// answering as the real ones would, with their own state:
//   GET  /qzt/v2/client/policy/total  the client policy ("res_code"/"res_data");
//   POST /sign/v2.1/pc/signin         checks client, service, provider, policy
//                                     and credentials (launcher passwords are
//                                     decrypted with the client's key), then
//                                     opens a sign-in with a new token pair;
//   POST /sign/v2.0/pc/refresh        rotates the pair: the refresh token used
//                                     becomes invalid, the old access token
//                                     stays valid until it expires;
//   POST /sign/v1.0/user/signout      ends the sign-in of a valid bearer token
//                                     and its "transaction-id", with all its
//                                     tokens.
// Access tokens are JWT-shaped, with "expire_time" (milliseconds) in their
// payload. Faults are scripted in front of the routes with
// `FakePlatform::script` (`from_handler` marks the service's own answer).
// The routes keep the service's state alive, so they work after this object
// is gone; the object must not outlive `platform`'s use of them.
class FakeSignInService {
 public:
  FakeSignInService(FakePlatform& platform, SignInServiceOptions options);

  void set_access_token_lifetime(std::chrono::milliseconds lifetime);

  // For services that need a signed-in user: absent when `request` carries
  // "Authorization: Bearer <token>" with a valid access token, else the answer
  // to give (code 40101).
  std::optional<ScriptedResponse> check_bearer(const RecordedRequest& request) const;
  bool is_access_token_valid(const std::string& token) const;

  // Every access and refresh token issued so far, in issue order.
  std::vector<std::string> issued_access_tokens() const;
  std::vector<std::string> issued_refresh_tokens() const;
  // Sign-ins that have not ended.
  std::size_t open_sign_ins() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zepra::test
