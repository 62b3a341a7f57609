#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/fake_platform/fake_platform.hpp"

namespace zepra::test {

// The studio and version-distribution services of the platform, and the
// exception file list of its download CDN, served by a `FakePlatform` through
// route handlers and keeping state as the real services would: products,
// launch access keys per group, registered builds with their versions and
// states, and released versions. Scripts of the platform still come first, so
// faults can be put in front of any route.
//
// The key exchange is the server's side, written on OpenSSL's EVP calls alone:
// register and continue-check answer with a fresh AES-256 key K (32 printable
// characters) encrypted under the public key that the call sent (RSAES-PKCS1-
// v1_5, Base64) as "trivial_ack", and the storage credentials as JSON
// encrypted under K (AES-CBC, the first 16 characters of K as the vector,
// PKCS#7, hex) as "registry_info".
//
// Register and continue-check also name the game's last build that finished
// with SUCCESS (the highest version), "previous_build_id" (null when there is
// none), so that a delta upload copies from it.
//
// Authenticated routes ask the token validator about the bearer token; a
// refused token is answered by `token_refusal`. Thread-safe.
class StudioService {
 public:
  // The demo game that every service starts with.
  static constexpr std::string_view DEMO_GAME_ID = "demo-game";
  static constexpr std::string_view DEMO_GROUP_ID = "G-demo";
  static constexpr std::string_view DEMO_PROJECT_ID = "P-demo";
  static constexpr std::int64_t DEMO_PRODUCT_NO = 77;
  // The token that the default validator accepts.
  static constexpr std::string_view DEFAULT_ACCESS_TOKEN = "studio-test-access-token";

  struct StorageCredentials {
    std::string bucket_name = "zepra-builds";
    std::string access_key = "AKIASTUDIOFAKE000001";
    std::string secret_key = "studio-fake-secret-key/0123456789abcdef";
    std::string region_name = "ap-northeast-2";
  };

  struct Build {
    std::string build_id;
    std::string game_id;
    std::int64_t build_version = 0;
    // "IN_PROGRESS", "STOPPED", "SUCCESS" or "FAIL".
    std::string status;
    std::optional<std::int64_t> error_code;
    bool drm_auto_apply = false;
    std::string description;
    std::string region;
  };

  // Judges a bearer token (the text after "Bearer ").
  using TokenValidator = std::function<bool(std::string_view token)>;

  enum class TokenRefusal {
    HTTP_401,    // HTTP 401 with {"code": 40101, ...}
    CODE_40101,  // HTTP 200 with {"code": 40101, ...}
  };

  // Registers the routes on `platform`, which must outlive the service's use.
  explicit StudioService(FakePlatform& platform);
  ~StudioService();
  StudioService(const StudioService&) = delete;
  StudioService& operator=(const StudioService&) = delete;

  // Adds or replaces a product; `meta` holds the thirteen keys of the product
  // metadata, "game_id" and "group_id" among them. The group gets a launch
  // access key when it has none.
  void add_product(nlohmann::ordered_json meta);
  // The launch access key of `group_id` (absent for an unknown group).
  std::optional<std::string> launch_access_key(const std::string& group_id) const;

  void set_storage_credentials(StorageCredentials credentials);
  StorageCredentials storage_credentials() const;

  void set_token_validator(TokenValidator validator);
  // The default validator, accepting exactly `token`.
  void set_accepted_token(std::string token);
  void set_token_refusal(TokenRefusal refusal);

  // A platform code answered by continue-check and finish instead of their
  // work (4957 group migration, 4958 project migration); absent switches off.
  void set_migration_code(std::optional<std::int64_t> code);
  // A platform code answered by continue-check instead of its work (1003 build
  // access denied, 4701 read/write access denied); absent switches off.
  void set_access_code(std::optional<std::int64_t> code);

  // Adds a build of `game_id` in `status` as an earlier upload would have left
  // it, and returns its id.
  std::string add_build(const std::string& game_id, const std::string& status);
  // Marks an IN_PROGRESS build STOPPED, as the service does when an upload
  // stops reporting; false when there is no such build.
  bool stop_build(const std::string& build_id);
  // Ends an unfinished build as another upload's abort does (FAIL with the
  // error code ABORTED, 3); false when there is no such build.
  bool abort_build(const std::string& build_id);
  std::vector<Build> builds() const;
  std::optional<Build> build(const std::string& build_id) const;

  // The released version of `game_id` that get_last_version answers; absent
  // makes the game unreleased (19005) unless a build of it finished with
  // SUCCESS, whose version is then the released one.
  void set_last_version(const std::string& game_id, std::optional<nlohmann::ordered_json> value);

  void set_exception_filelist(nlohmann::ordered_json document);

  // Changes the JSON body of every answer of the service before it is sent
  // (route path and body), e.g. to spoil a field of a genuine answer; empty
  // switches off.
  using AnswerRewriter = std::function<void(const std::string& path, nlohmann::ordered_json& body)>;
  void set_answer_rewriter(AnswerRewriter rewriter);

  // The AES keys K handed out so far, oldest first: for checks that they
  // appear nowhere on the client's side.
  std::vector<std::string> issued_exchange_keys() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The demo game's product metadata, as the service holds it.
nlohmann::ordered_json demo_product_meta();

}  // namespace zepra::test
