#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/data/masked_str.hpp"
#include "common/data/request_value.hpp"
#include "common/data/zepra_token.hpp"

namespace zepra::common {

// Sign-in providers. `TW_V1` and `TW_V2` are distinct members with the same
// wire text "TW"; they differ in the credential record they take.
enum class ProviderCD { KV, FB, TW_V1, TW_V2, NAVER, GP, APPLE, JBX, QR, RT, LINE };

inline constexpr std::array<ProviderCD, 11> ALL_PROVIDER_CDS = {
    ProviderCD::KV,    ProviderCD::FB, ProviderCD::TW_V1, ProviderCD::TW_V2,
    ProviderCD::NAVER, ProviderCD::GP, ProviderCD::APPLE, ProviderCD::JBX,
    ProviderCD::QR,    ProviderCD::RT, ProviderCD::LINE};

// The member's wire text ("KV", "TW", ...); a value that is no member gives "".
std::string_view wire_text(ProviderCD provider) noexcept;
// The member's name ("TW_V1"); a value that is no member gives "".
std::string_view name_of(ProviderCD provider) noexcept;

// The base of the immutable credential records. A record's serialised form is
// a map with one member per field, named as the field, in field order; secrets
// in it are `MaskedStr`s, so that request logs show them masked.
class ProviderData {
 public:
  virtual ~ProviderData() = default;
  virtual RequestValue to_request_value() const = 0;

 protected:
  ProviderData() = default;
  ProviderData(const ProviderData&) = default;
  ProviderData& operator=(const ProviderData&) = default;
};

// A user id and a password. The password is shown as "********".
class ProviderDataKV final : public ProviderData {
 public:
  ProviderDataKV(std::string user_id, const MaskedStr& password)
      : user_id_(std::move(user_id)), password_(password, MaskOptions{}) {}
  const std::string& user_id() const noexcept { return user_id_; }
  const MaskedStr& password() const noexcept { return password_; }
  RequestValue to_request_value() const override;

 private:
  std::string user_id_;
  MaskedStr password_;
};

// The remaining records carry tokens of other providers; every field of them is
// held masked.
class ProviderDataToken final : public ProviderData {
 public:
  explicit ProviderDataToken(const MaskedStr& token) : token_(token, MaskOptions{}) {}
  const MaskedStr& token() const noexcept { return token_; }
  RequestValue to_request_value() const override;

 private:
  MaskedStr token_;
};

class ProviderDataTW final : public ProviderData {
 public:
  ProviderDataTW(const MaskedStr& oauth_token, const MaskedStr& oauth_token_secret)
      : oauth_token_(oauth_token, MaskOptions{}),
        oauth_token_secret_(oauth_token_secret, MaskOptions{}) {}
  const MaskedStr& oauth_token() const noexcept { return oauth_token_; }
  const MaskedStr& oauth_token_secret() const noexcept { return oauth_token_secret_; }
  RequestValue to_request_value() const override;

 private:
  MaskedStr oauth_token_;
  MaskedStr oauth_token_secret_;
};

class ProviderDataJBX final : public ProviderData {
 public:
  explicit ProviderDataJBX(const MaskedStr& onetime_number)
      : onetime_number_(onetime_number, MaskOptions{}) {}
  const MaskedStr& onetime_number() const noexcept { return onetime_number_; }
  RequestValue to_request_value() const override;

 private:
  MaskedStr onetime_number_;
};

class ProviderDataQR final : public ProviderData {
 public:
  explicit ProviderDataQR(const MaskedStr& qr_login_session)
      : qr_login_session_(qr_login_session, MaskOptions{}) {}
  const MaskedStr& qr_login_session() const noexcept { return qr_login_session_; }
  RequestValue to_request_value() const override;

 private:
  MaskedStr qr_login_session_;
};

class ProviderDataRT final : public ProviderData {
 public:
  explicit ProviderDataRT(const MaskedStr& refresh_token)
      : refresh_token_(refresh_token, MaskOptions{}) {}
  const MaskedStr& refresh_token() const noexcept { return refresh_token_; }
  RequestValue to_request_value() const override;

 private:
  MaskedStr refresh_token_;
};

class ProviderDataLine final : public ProviderData {
 public:
  ProviderDataLine(const MaskedStr& token, const MaskedStr& sns_client_id)
      : token_(token, MaskOptions{}), sns_client_id_(sns_client_id, MaskOptions{}) {}
  const MaskedStr& token() const noexcept { return token_; }
  const MaskedStr& sns_client_id() const noexcept { return sns_client_id_; }
  RequestValue to_request_value() const override;

 private:
  MaskedStr token_;
  MaskedStr sns_client_id_;
};

// A provider code with its credential record.
struct ProviderInfo {
  ProviderCD provider_cd;
  std::shared_ptr<const ProviderData> provider_data;
};

// Whether the code is a member and the record is present and of the kind the
// member takes (KV: ProviderDataKV; FB, GP, NAVER, TW_V2, APPLE:
// ProviderDataToken; TW_V1: ProviderDataTW; JBX, QR, RT, LINE: their own).
bool is_valid_provider_info(const ProviderInfo& provider_info) noexcept;

// Sign-out scopes; the text of each is its name.
enum class SessionType { REMOTE_LOGOUT, CURRENT };
std::string_view to_string(SessionType session_type) noexcept;

// The signed-in member, carried for callers and not interpreted: each field
// holds the JSON value as delivered.
class MemberInfo {
 public:
  using Json = nlohmann::ordered_json;

  // The nineteen keys, in field order.
  static constexpr std::array<std::string_view, 19> KEYS = {
      "account_type",     "member_no",        "nickname",    "profile_img_url", "country_cd",
      "language_cd",      "timezone",         "utc_offset",  "reg_dt",          "person_verify_yn",
      "email_verify_yn",  "login_country_cd", "provider_cd", "email",           "provider_user_id",
      "parent_verify_yn", "birth_dt",         "age",         "pwd_campaign_yn"};

  // `value` must be a map holding exactly the nineteen keys: TypeError when it
  // is no map, KeyError naming a missing or an additional key.
  static MemberInfo from_json(const Json& value);

  // The value of one of the nineteen keys (KeyError for any other name).
  const Json& get(std::string_view key) const;
  const Json& account_type() const { return get("account_type"); }
  const Json& member_no() const { return get("member_no"); }
  const Json& nickname() const { return get("nickname"); }
  const Json& email() const { return get("email"); }
  const Json& provider_cd() const { return get("provider_cd"); }

  // The map in field order.
  const Json& to_json() const noexcept { return value_; }

 private:
  explicit MemberInfo(Json value) : value_(std::move(value)) {}
  Json value_;
};

// The signed-in user: service and user id as delivered.
class UserInfo {
 public:
  using Json = nlohmann::ordered_json;
  static constexpr std::array<std::string_view, 2> KEYS = {"service_id", "user_id"};

  // Exactly the two keys, as for `MemberInfo::from_json`.
  static UserInfo from_json(const Json& value);

  const Json& service_id() const noexcept { return service_id_; }
  const Json& user_id() const noexcept { return user_id_; }

 private:
  UserInfo(Json service_id, Json user_id)
      : service_id_(std::move(service_id)), user_id_(std::move(user_id)) {}
  Json service_id_;
  Json user_id_;
};

// The answer of a successful sign-in or refresh. Tokens are shared immutable
// objects, so that a holder can hand them on without copying secrets around.
class SignInInfo {
 public:
  using Json = nlohmann::ordered_json;

  // Reads the service value. All seven members must be present; "access_token"
  // and "refresh_token" must be printable ASCII texts (they travel in headers),
  // "expires_in" a finite number of milliseconds that an instant can take,
  // "transaction_id" a printable ASCII text or a number; "member" and "user"
  // as their records require. Other members are ignored. Fails with TypeError,
  // KeyError or ValueError naming the offending member. `clock` is given to the
  // access token (whose expiry comes from its payload).
  static SignInInfo from_json(const Json& value, UtcClock clock = {});

  const std::shared_ptr<const ZEPRAUserAccessToken>& access_token() const noexcept {
    return access_token_;
  }
  const std::shared_ptr<const ZEPRAUserRefreshToken>& refresh_token() const noexcept {
    return refresh_token_;
  }
  // Lifetime of the access token in milliseconds.
  double expires_in() const noexcept { return expires_in_; }
  // A second lifetime figure of the answer; carried, not used.
  const Json& expire_in() const noexcept { return expire_in_; }
  const MemberInfo& member() const noexcept { return member_; }
  const UserInfo& user() const noexcept { return user_; }
  // The identifier of this sign-in, which sign-out sends back.
  const std::string& transaction_id() const noexcept { return transaction_id_; }

  // The form in log lines, tokens masked.
  std::string to_log_text() const;

 private:
  SignInInfo(std::shared_ptr<const ZEPRAUserAccessToken> access_token,
             std::shared_ptr<const ZEPRAUserRefreshToken> refresh_token, double expires_in,
             Json expire_in, MemberInfo member, UserInfo user, std::string transaction_id);

  std::shared_ptr<const ZEPRAUserAccessToken> access_token_;
  std::shared_ptr<const ZEPRAUserRefreshToken> refresh_token_;
  double expires_in_;
  Json expire_in_;
  MemberInfo member_;
  UserInfo user_;
  std::string transaction_id_;
};

}  // namespace zepra::common
