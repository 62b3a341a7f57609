/*
 * Works out when a platform token runs out. A user access token settles its expiry once, in its
 * constructor: an explicit expiry wins, otherwise the token text's payload is decoded, and the
 * construction time stands in when that yields nothing. Later checks compare the stored instant
 * with the clock and never parse again. The base kind throws from both expiry queries, so a
 * derived kind must override them to answer.
 */
#include "common/data/zepra_token.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "common/util/crypto/encoding.hpp"
#include "common/util/error.hpp"
#include "common/util/json_value.hpp"

namespace zepra::common {
namespace {

// A text holding a decimal number, with the surrounding blanks and sign that
// a number parser accepts; anything else is no number.
std::optional<double> parse_number_text(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  // std::from_chars accepts a leading minus sign but no plus sign, so the plus is dropped here.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text: "12x" stops at the x and is refused.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

UtcInstant expiry_from(const ZEPRAUserAccessToken::ExpireAt& expire_at) {
  if (const auto* seconds = std::get_if<double>(&expire_at)) {
    return instant_from_unix_seconds(*seconds);
  }
  return std::get<UtcInstant>(expire_at);
}

}  // namespace

namespace detail {

std::optional<UtcInstant> read_expire_time(const std::string& token_text) {
  std::string_view pieces[3];
  std::size_t count = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = token_text.find('.', start);
    // Reached with three pieces only when another dot followed the third, so "a.b.c.d" ends here
    // before a write beyond the array.
    if (count == 3) return std::nullopt;
    // For the last piece `dot` is npos; the count is then huge and substr cuts it at the end of
    // the text.
    pieces[count++] = std::string_view(token_text).substr(start, dot - start);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (count != 3) return std::nullopt;

  std::string payload(pieces[1]);
  // JWT pieces come without padding, so it is restored to a multiple of four: 10 characters get
  // two "=", 12 get none.
  payload.append((4 - payload.size() % 4) % 4, '=');
  std::string json_text;
  try {
    json_text = crypto::base64url_decode(payload);
  } catch (const ValueError&) {
    return std::nullopt;
  }
  Json json;
  try {
    json = parse_bounded_json(json_text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!json.is_object()) return std::nullopt;
  const auto it = json.find("expire_time");
  if (it == json.end() || it->is_null()) return std::nullopt;

  std::optional<double> millis;
  if (it->is_number()) {
    millis = it->get<double>();
  } else if (it->is_string()) {
    millis = parse_number_text(it->get_ref<const std::string&>());
  }
  if (!millis) return std::nullopt;
  try {
    // Milliseconds become fractional seconds, so 1500 gives 1.5. A number outside the valid range
    // counts as no expiry.
    return instant_from_unix_seconds(*millis / 1000);
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

}  // namespace detail

ZEPRAToken::ZEPRAToken(std::string text) : MaskedStr(std::move(text)) {}

ZEPRAToken::ZEPRAToken(const MaskedStr& text) : MaskedStr(text, MaskOptions{}) {}

bool ZEPRAToken::is_expired() const {
  throw NotImplementedError("is_expired is not implemented for this token kind");
}

UtcInstant ZEPRAToken::expired_at() const {
  throw NotImplementedError("expired_at is not implemented for this token kind");
}

ZEPRAUserAccessToken::ZEPRAUserAccessToken(std::string text, std::optional<ExpireAt> expire_at,
                                           UtcClock clock)
    : ZEPRAUserAccessToken(MaskedStr(std::move(text)), std::move(expire_at), std::move(clock)) {}

ZEPRAUserAccessToken::ZEPRAUserAccessToken(const MaskedStr& text, std::optional<ExpireAt> expire_at,
                                           UtcClock clock)
    : ZEPRAToken(text), clock_(std::move(clock)) {
  if (expire_at) {
    expired_at_ = expiry_from(*expire_at);
  } else {
    // The construction instant is the expiry whenever the payload has none.
    const UtcInstant now = read_clock(clock_);
    expired_at_ = detail::read_expire_time(value()).value_or(now);
  }
}

// An expiry equal to now has not run out yet, so a token on the fallback expiry reports expired
// only once the clock has moved on.
bool ZEPRAUserAccessToken::is_expired() const { return expired_at_ < read_clock(clock_); }

}  // namespace zepra::common
