#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <sstream>
#include <type_traits>

#include <gtest/gtest.h>

#include "common/data/zepra_token.hpp"
#include "common/util/crypto/encoding.hpp"
#include "common/util/error.hpp"

namespace zepra::common {
namespace {

using namespace std::chrono;

// Base64url without padding, as JWT pieces are written.
std::string b64url(std::string_view bytes) {
  std::string text = crypto::base64_encode(bytes);
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  text.erase(text.find_last_not_of('=') + 1);
  return text;
}

std::string jwt(std::string_view payload) {
  return b64url(R"({"alg":"HS256","typ":"JWT"})") + "." + b64url(payload) + ".c2ln";
}

UtcInstant at(sys_days day, microseconds time_of_day = {}) { return UtcInstant(day) + time_of_day; }

// A clock that stands still at `now` until moved.
struct FixedClock {
  UtcInstant now;
  UtcClock clock() {
    return [this] { return now; };
  }
};

const UtcInstant kNow = at(2026y / 1 / 2, 3h + 4min + 5s);
const UtcInstant kNovember14 = at(2023y / 11 / 14, 22h + 13min + 20s);

TEST(ZEPRAUserAccessTokenTest, ReadsExpiryFromPayloadOrFallsBackToConstruction) {
  struct Case {
    std::string name;
    std::string text;
    UtcInstant expected;
  };
  const Case cases[] = {
      {"number", jwt(R"({"expire_time":1700000000000})"), kNovember14},
      {"numeric text", jwt(R"({"expire_time":"1700000000123"})"), kNovember14 + 123ms},
      {"fraction rounds to the microsecond", jwt(R"({"expire_time":1700000000000.0004})"),
       kNovember14},
      {"fraction of a millisecond kept", jwt(R"({"expire_time":1700000000000.5})"),
       kNovember14 + 500us},
      {"other members ignored, exp not read", jwt(R"({"exp":1,"sub":"u","expire_time":0})"),
       UtcInstant{}},
      {"two pieces", b64url(R"({"expire_time":1700000000000})") + ".sig", kNow},
      {"four pieces", jwt(R"({"expire_time":1700000000000})") + ".more", kNow},
      {"one piece", "opaque-token", kNow},
      {"empty", "", kNow},
      {"null", jwt(R"({"expire_time":null})"), kNow},
      {"missing", jwt(R"({"sub":"user"})"), kNow},
      {"array payload", jwt(R"([{"expire_time":1700000000000}])"), kNow},
      {"boolean", jwt(R"({"expire_time":true})"), kNow},
      {"text that is no number", jwt(R"({"expire_time":"soon"})"), kNow},
      {"not JSON", jwt("expire_time=1700000000000"), kNow},
      {"nested too deep", jwt(std::string(200000, '[') + std::string(200000, ']')), kNow},
      {"not Base64url", "a.!!!!.c", kNow},
      {"standard alphabet refused", "a.+/+/.c", kNow},
      {"out of range", jwt(R"({"expire_time":1e300})"), kNow},
      {"text nan", jwt(R"({"expire_time":"nan"})"), kNow},
  };
  FixedClock clock{kNow};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ZEPRAUserAccessToken token(c.text, std::nullopt, clock.clock());
    EXPECT_EQ(token.expired_at(), c.expected);
    EXPECT_EQ(token.value(), c.text);
  }
}

TEST(ZEPRAUserAccessTokenTest, PayloadPaddingFollowsTheRemainder) {
  // JSON texts whose Base64url forms leave the remainders 0, 2 and 3; a payload
  // piece with remainder 1 can never be completed.
  FixedClock clock{kNow};
  const std::string payloads[] = {
      R"({"expire_time":1700000000000})",
      R"({"expire_time":1700000000000} )",
      R"({"expire_time":1700000000000}  )",
  };
  std::set<std::size_t> remainders;
  for (const std::string& payload : payloads) {
    const std::string piece = b64url(payload);
    SCOPED_TRACE(piece);
    remainders.insert(piece.size() % 4);
    const ZEPRAUserAccessToken token("h." + piece + ".s", std::nullopt, clock.clock());
    EXPECT_EQ(token.expired_at(), kNovember14);
    // One more character gives remainder 1, which no padding can repair.
    if (piece.size() % 4 == 0) {
      const ZEPRAUserAccessToken broken("h." + piece + "A.s", std::nullopt, clock.clock());
      EXPECT_EQ(broken.expired_at(), kNow);
    }
  }
  EXPECT_EQ(remainders, (std::set<std::size_t>{0, 2, 3}));
}

TEST(ZEPRAUserAccessTokenTest, ExplicitExpiryWinsOverPayload) {
  FixedClock clock{kNow};
  const std::string text = jwt(R"({"expire_time":1700000000000})");
  const ZEPRAUserAccessToken epoch(text, 0.0, clock.clock());
  EXPECT_EQ(epoch.expired_at(), UtcInstant{});
  EXPECT_TRUE(epoch.is_expired());

  const ZEPRAUserAccessToken seconds(text, 1700000000.25, clock.clock());
  EXPECT_EQ(seconds.expired_at(), kNovember14 + 250ms);

  const ZEPRAUserAccessToken instant(MaskedStr(text), kNow + 1h, clock.clock());
  EXPECT_EQ(instant.expired_at(), kNow + 1h);
  EXPECT_FALSE(instant.is_expired());

  for (const double bad :
       {std::numeric_limits<double>::infinity(), 1e300, std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_THROW(ZEPRAUserAccessToken(text, bad), ValueError);
  }
}

TEST(ZEPRAUserAccessTokenTest, ExpiryIsStrictlyBeforeNow) {
  FixedClock clock{kNow};
  const ZEPRAUserAccessToken token("opaque", kNow, clock.clock());
  EXPECT_FALSE(token.is_expired());  // equal to now
  clock.now += 1us;
  EXPECT_TRUE(token.is_expired());
  clock.now -= 2us;
  EXPECT_FALSE(token.is_expired());

  // A token without a readable expiry runs out from its construction on.
  const ZEPRAUserAccessToken fallback("opaque", std::nullopt, clock.clock());
  EXPECT_FALSE(fallback.is_expired());
  clock.now += 1us;
  EXPECT_TRUE(fallback.is_expired());
}

TEST(ZEPRAUserAccessTokenTest, SystemClockIsTheDefault) {
  const ZEPRAUserAccessToken past("opaque", 0.0);
  EXPECT_TRUE(past.is_expired());
  const ZEPRAUserAccessToken future("opaque", utc_now() + hours(24 * 365));
  EXPECT_FALSE(future.is_expired());
}

TEST(ZEPRATokenTest, EveryTokenIsMaskedAndRefreshTokenHasNoExpiry) {
  const MaskedStr shown("abcdef", {.display_length = 3, .mask_length = 2});
  const ZEPRAUserAccessToken from_masked(shown, 0.0);
  const ZEPRAUserRefreshToken refresh("refresh-text");
  const ZEPRAUserRefreshToken empty_refresh("");
  const ZEPRAUserAccessToken empty_access("", 0.0);
  for (const MaskedStr* token : std::initializer_list<const MaskedStr*>{
           &from_masked, &refresh, &empty_refresh, &empty_access}) {
    SCOPED_TRACE(token->value());
    EXPECT_EQ(token->masked_value(), "********");
    std::ostringstream out;
    out << *token;
    EXPECT_EQ(out.str(), "********");
  }
  EXPECT_EQ(from_masked.value(), "abcdef");

  const ZEPRAToken& base = refresh;
  try {
    (void)base.is_expired();
    FAIL() << "expected NotImplementedError";
  } catch (const NotImplementedError& e) {
    EXPECT_EQ(describe_error(e),
              "NotImplementedError: is_expired is not implemented for this token kind");
  }
  EXPECT_THROW((void)refresh.expired_at(), NotImplementedError);
}

TEST(ZEPRATokenTest, TokensAreImmutableValues) {
  static_assert(!std::is_copy_assignable_v<ZEPRAUserAccessToken>);
  static_assert(!std::is_move_assignable_v<ZEPRAUserAccessToken>);
  static_assert(!std::is_copy_assignable_v<ZEPRAUserRefreshToken>);
  static_assert(std::is_copy_constructible_v<ZEPRAUserAccessToken>);
  static_assert(!std::is_constructible_v<ZEPRAToken, std::string>);  // abstract kind
  // A copy keeps the expiry and its clock.
  FixedClock clock{kNow};
  const ZEPRAUserAccessToken token("opaque", kNow, clock.clock());
  const ZEPRAUserAccessToken copy(token);
  clock.now += 1s;
  EXPECT_EQ(copy.expired_at(), kNow);
  EXPECT_TRUE(copy.is_expired());
}

}  // namespace
}  // namespace zepra::common
