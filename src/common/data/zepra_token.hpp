#pragma once

#include <optional>
#include <string>
#include <variant>

#include "common/data/masked_str.hpp"
#include "common/util/utc_clock.hpp"

namespace zepra::common {

// A platform token: a `MaskedStr` with the default mask, so that every token,
// the empty one included, shows as "********". Tokens are values: they never
// change after construction (no assignment, no `set_value`); a new token
// replaces an old one whole. They may be read from any thread.
class ZEPRAToken : public MaskedStr {
 public:
  ZEPRAToken(const ZEPRAToken&) = default;
  ZEPRAToken(ZEPRAToken&&) noexcept = default;
  ZEPRAToken& operator=(const ZEPRAToken&) = delete;
  ZEPRAToken& operator=(ZEPRAToken&&) = delete;
  void set_value(std::string) = delete;

  // Whether the token has run out. Fails with NotImplementedError unless the
  // kind provides it.
  virtual bool is_expired() const;
  // The instant the token runs out. Fails with NotImplementedError unless the
  // kind provides it.
  virtual UtcInstant expired_at() const;

 protected:
  explicit ZEPRAToken(std::string text);
  explicit ZEPRAToken(const MaskedStr& text);
};

// The user's access token, a JSON Web Token whose payload member
// "expire_time" holds its expiry in milliseconds since the Unix epoch.
class ZEPRAUserAccessToken : public ZEPRAToken {
 public:
  // An explicit expiry: Unix time in seconds (fractions allowed), or an instant.
  using ExpireAt = std::variant<double, UtcInstant>;

  // Without `expire_at` the expiry is read from the payload's "expire_time" (a
  // JSON number or a text holding one, in milliseconds, rounded to the
  // microsecond); when it cannot be read for any reason the expiry is the
  // construction instant, silently. With `expire_at` the payload is not read.
  // Seconds that give no valid instant fail with ValueError. `clock` is the
  // source of "now" for the fallback and for `is_expired` (empty: the
  // system's UTC clock).
  explicit ZEPRAUserAccessToken(std::string text, std::optional<ExpireAt> expire_at = std::nullopt,
                                UtcClock clock = {});
  explicit ZEPRAUserAccessToken(const MaskedStr& text,
                                std::optional<ExpireAt> expire_at = std::nullopt,
                                UtcClock clock = {});

  // True when the expiry lies strictly before the current UTC time.
  bool is_expired() const override;
  UtcInstant expired_at() const override { return expired_at_; }

 private:
  UtcClock clock_;
  UtcInstant expired_at_;
};

// The user's refresh token: its text only. `is_expired` and `expired_at` fail
// with NotImplementedError.
class ZEPRAUserRefreshToken : public ZEPRAToken {
 public:
  explicit ZEPRAUserRefreshToken(std::string text) : ZEPRAToken(std::move(text)) {}
  explicit ZEPRAUserRefreshToken(const MaskedStr& text) : ZEPRAToken(text) {}
};

namespace detail {
// The expiry in a JWT's payload member "expire_time", or absent when the text
// has no readable one.
std::optional<UtcInstant> read_expire_time(const std::string& token_text);
}  // namespace detail

}  // namespace zepra::common
