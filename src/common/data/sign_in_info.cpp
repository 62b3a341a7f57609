/*
 * Reads a sign-in answer from JSON into a SignInInfo, and describes the providers a sign-in can
 * use. SignInInfo::from_json checks presence first, then the tokens, the lifetime and the
 * transaction id, and leaves the nested records to MemberInfo and UserInfo; the token objects are
 * created after all of these have passed. On the provider side, a table gives each provider its
 * name and wire text, the record classes turn themselves into request maps, and
 * is_valid_provider_info checks that a record fits its provider.
 */
#include "common/data/sign_in_info.hpp"

#include <algorithm>
#include <cmath>

#include "common/util/error.hpp"
#include "common/util/json_value.hpp"

namespace zepra::common {
namespace {

using Json = nlohmann::ordered_json;

// Name and wire text are separate because TW_V1 and TW_V2 both go out as "TW". The wire text
// therefore can't be mapped back to one member, while the name can.
struct ProviderName {
  ProviderCD member;
  std::string_view name;
  std::string_view wire;
};

constexpr std::array<ProviderName, 11> PROVIDER_NAMES = {{
    {ProviderCD::KV, "KV", "KV"},
    {ProviderCD::FB, "FB", "FB"},
    {ProviderCD::TW_V1, "TW_V1", "TW"},
    {ProviderCD::TW_V2, "TW_V2", "TW"},
    {ProviderCD::NAVER, "NAVER", "NAVER"},
    {ProviderCD::GP, "GP", "GP"},
    {ProviderCD::APPLE, "APPLE", "APPLE"},
    {ProviderCD::JBX, "JBX", "JBX"},
    {ProviderCD::QR, "QR", "QR"},
    {ProviderCD::RT, "RT", "RT"},
    {ProviderCD::LINE, "LINE", "LINE"},
}};

// Gives null for a value without a row in the table; wire_text and name_of turn that into an empty
// view.
const ProviderName* find_provider(ProviderCD provider) noexcept {
  const auto it = std::find_if(PROVIDER_NAMES.begin(), PROVIDER_NAMES.end(),
                               [provider](const ProviderName& p) { return p.member == provider; });
  return it == PROVIDER_NAMES.end() ? nullptr : &*it;
}

// Tokens travel in headers and bodies: one line of visible ASCII characters.
bool is_printable_ascii(const std::string& text) noexcept {
  // The range starts at 0x21, so a space fails as well as control characters and line breaks.
  // Bytes of 0x80 and above fail whether char is signed or not: they are either negative or above
  // 0x7e. An empty text is refused too.
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

const Json& member_of(const Json& value, std::string_view key) {
  const auto it = value.find(key);
  if (it == value.end()) throw KeyError("missing member \"" + std::string(key) + "\"");
  return *it;
}

// `value` must be a map with exactly `keys`.
template <std::size_t N>
void check_exact_keys(const Json& value, std::string_view record,
                      const std::array<std::string_view, N>& keys) {
  if (!value.is_object()) {
    throw TypeError("\"" + std::string(record) + "\" must be a map but " + json_kind_name(value) +
                    " is given");
  }
  // Missing keys are looked for before surplus ones, so a misspelt member is reported as the
  // missing name and not as the unexpected one.
  for (const std::string_view key : keys) {
    if (!value.contains(key)) {
      throw KeyError("missing member \"" + std::string(record) + "." + std::string(key) + "\"");
    }
  }
  for (const auto& [key, item] : value.items()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      throw KeyError("unexpected member \"" + std::string(record) + "." + key + "\"");
    }
  }
}

}  // namespace

std::string_view wire_text(ProviderCD provider) noexcept {
  const ProviderName* found = find_provider(provider);
  return found ? found->wire : std::string_view();
}

std::string_view name_of(ProviderCD provider) noexcept {
  const ProviderName* found = find_provider(provider);
  return found ? found->name : std::string_view();
}

// In this and the following builders the fields go into the map as they are. For a MaskedStr
// field, the choice between masked and clear is thus left to the later to_json or to_text call.
RequestValue ProviderDataKV::to_request_value() const {
  return RequestValue::Map{{"user_id", user_id_}, {"password", password_}};
}
RequestValue ProviderDataToken::to_request_value() const {
  return RequestValue::Map{{"token", token_}};
}
RequestValue ProviderDataTW::to_request_value() const {
  return RequestValue::Map{{"oauth_token", oauth_token_},
                           {"oauth_token_secret", oauth_token_secret_}};
}
RequestValue ProviderDataJBX::to_request_value() const {
  return RequestValue::Map{{"onetime_number", onetime_number_}};
}
RequestValue ProviderDataQR::to_request_value() const {
  return RequestValue::Map{{"qr_login_session", qr_login_session_}};
}
RequestValue ProviderDataRT::to_request_value() const {
  return RequestValue::Map{{"refresh_token", refresh_token_}};
}
RequestValue ProviderDataLine::to_request_value() const {
  return RequestValue::Map{{"token", token_}, {"sns_client_id", sns_client_id_}};
}

// Tests the dynamic type of the record, so a class derived from the expected one also passes. A
// missing record, or a provider value outside the listed cases, gives false.
bool is_valid_provider_info(const ProviderInfo& provider_info) noexcept {
  const ProviderData* data = provider_info.provider_data.get();
  if (data == nullptr) return false;
  // The pointer argument is null and is never dereferenced; it only tells the lambda which Record
  // type to test for.
  auto is = [data]<typename Record>(const Record*) {
    return dynamic_cast<const Record*>(data) != nullptr;
  };
  switch (provider_info.provider_cd) {
    case ProviderCD::KV:
      return is(static_cast<const ProviderDataKV*>(nullptr));
    case ProviderCD::FB:
    case ProviderCD::GP:
    case ProviderCD::NAVER:
    case ProviderCD::TW_V2:
    case ProviderCD::APPLE:
      return is(static_cast<const ProviderDataToken*>(nullptr));
    // The two TW variants differ here: TW_V1 needs the record with a token and its secret, while
    // TW_V2 above takes the single-token record.
    case ProviderCD::TW_V1:
      return is(static_cast<const ProviderDataTW*>(nullptr));
    case ProviderCD::JBX:
      return is(static_cast<const ProviderDataJBX*>(nullptr));
    case ProviderCD::QR:
      return is(static_cast<const ProviderDataQR*>(nullptr));
    case ProviderCD::RT:
      return is(static_cast<const ProviderDataRT*>(nullptr));
    case ProviderCD::LINE:
      return is(static_cast<const ProviderDataLine*>(nullptr));
  }
  return false;
}

std::string_view to_string(SessionType session_type) noexcept {
  switch (session_type) {
    case SessionType::REMOTE_LOGOUT:
      return "REMOTE_LOGOUT";
    case SessionType::CURRENT:
      return "CURRENT";
  }
  return "";
}

MemberInfo MemberInfo::from_json(const Json& value) {
  check_exact_keys(value, "member", KEYS);
  // Rebuilds the map in the order of KEYS, so the stored order doesn't depend on how the service
  // arranged its members. The check above guarantees that each at() finds its key.
  Json ordered = Json::object();
  for (const std::string_view key : KEYS) ordered[std::string(key)] = value.at(key);
  return MemberInfo(std::move(ordered));
}

const MemberInfo::Json& MemberInfo::get(std::string_view key) const {
  const auto it = value_.find(key);
  if (it == value_.end()) throw KeyError("MemberInfo has no field " + std::string(key));
  return *it;
}

UserInfo UserInfo::from_json(const Json& value) {
  check_exact_keys(value, "user", KEYS);
  return UserInfo(value.at("service_id"), value.at("user_id"));
}

// Stores its arguments without checking them. Both token pointers must be non-null, because
// to_log_text dereferences them.
SignInInfo::SignInInfo(std::shared_ptr<const ZEPRAUserAccessToken> access_token,
                       std::shared_ptr<const ZEPRAUserRefreshToken> refresh_token,
                       double expires_in, Json expire_in, MemberInfo member, UserInfo user,
                       std::string transaction_id)
    : access_token_(std::move(access_token)),
      refresh_token_(std::move(refresh_token)),
      expires_in_(expires_in),
      expire_in_(std::move(expire_in)),
      member_(std::move(member)),
      user_(std::move(user)),
      transaction_id_(std::move(transaction_id)) {}

SignInInfo SignInInfo::from_json(const Json& value, UtcClock clock) {
  if (!value.is_object()) {
    throw TypeError("a map is expected but " + json_kind_name(value) + " is given");
  }
  // Called only for its exception. Checking all seven names up front makes a missing member win
  // over a wrong type elsewhere, and lets the at() calls below rely on the member being there.
  for (const char* key : {"access_token", "refresh_token", "expires_in", "expire_in", "member",
                          "user", "transaction_id"}) {
    member_of(value, key);
  }
  // The messages name the key and the kind but leave out the text, which keeps token contents out
  // of errors. The result is a copy, so the caller may move from it.
  auto token_text = [&value](const char* key) {
    const Json& item = value.at(key);
    if (!item.is_string()) {
      throw TypeError("\"" + std::string(key) + "\" must be str but " + json_kind_name(item) +
                      " is given");
    }
    const std::string& text = item.get_ref<const std::string&>();
    if (!is_printable_ascii(text)) {
      throw ValueError("\"" + std::string(key) + "\" is not a text of printable ASCII characters");
    }
    return text;
  };
  std::string access_text = token_text("access_token");
  std::string refresh_text = token_text("refresh_token");

  const Json& expires_in = value.at("expires_in");
  if (!expires_in.is_number()) {
    throw TypeError("\"expires_in\" must be a number but " + json_kind_name(expires_in) +
                    " is given");
  }
  // A lifetime that no instant can take would overflow the expiry.
  constexpr double MAX_LIFETIME_MS = 1e14;
  // The bound applies to the magnitude and includes its limit: 3600000 and -1e14 pass, 2e14
  // throws. The finite test is needed because a comparison with NaN is false and would let it
  // through.
  const double lifetime = expires_in.get<double>();
  if (!std::isfinite(lifetime) || std::fabs(lifetime) > MAX_LIFETIME_MS) {
    throw ValueError("\"expires_in\" is out of range");
  }

  const Json& transaction = value.at("transaction_id");
  std::string transaction_id;
  if (transaction.is_string()) {
    transaction_id = transaction.get<std::string>();
    if (!is_printable_ascii(transaction_id)) {
      throw ValueError("\"transaction_id\" is not a text of printable ASCII characters");
    }
  } else if (transaction.is_number_integer()) {
    transaction_id = transaction.dump();
  } else {
    throw TypeError("\"transaction_id\" must be str but " + json_kind_name(transaction) +
                    " is given");
  }

  MemberInfo member = MemberInfo::from_json(value.at("member"));
  UserInfo user = UserInfo::from_json(value.at("user"));
  // "expires_in" and "expire_in" are two different members: the first is the checked number, the
  // second is passed on as delivered. The clock goes to the access token alone.
  return SignInInfo(
      std::make_shared<const ZEPRAUserAccessToken>(std::move(access_text), std::nullopt, clock),
      std::make_shared<const ZEPRAUserRefreshToken>(std::move(refresh_text)), lifetime,
      value.at("expire_in"), std::move(member), std::move(user), std::move(transaction_id));
}

std::string SignInInfo::to_log_text() const {
  // Both tokens appear in masked form, while the transaction id is printed clear. The lifetime is
  // a double, so 3600000 prints as 3600000.0. Member and user data are left out of the line.
  return "SignInInfo(access_token=" + access_token_->masked_value() +
         ", refresh_token=" + refresh_token_->masked_value() +
         ", expires_in=" + Json(expires_in_).dump() + ", transaction_id='" + transaction_id_ + "')";
}

}  // namespace zepra::common
