/*
 * Tests what the sign-in manager needs to be constructed, the results of signing in and out, and
 * the formatting of durations. A first sign-in fetches the policy record and then posts the
 * credentials, so tests script a failure at either step and check the result, the requests sent
 * and the log. A scripted answer stays in force until it is cleared, which is why tests that go on
 * to a normal exchange clear it first. The manager keeps the policy once it has it, so a test of a
 * policy failure needs a manager that has not fetched it yet.
 */
#include "auth_manager_fixture.hpp"

namespace zepra::common {
namespace {

using test::AuthManagerTest;
using test::ScriptedResponse;

// A user id with a non-empty password is enough, and so are the two tokens together; half of
// either pair is refused. The last case has valid credentials, so its error can come only from the
// client type.
TEST(ZEPRAAuthManagerConstructionTest, NeedsCredentialsOrBothTokens) {
  struct Case {
    const char* name;
    AuthClientType type;
    AuthManagerOptions options;
    const char* error;  // kind, or nullptr when the manager is made
  };
  const ZEPRAUserAccessToken access("a.b.c");
  const ZEPRAUserRefreshToken refresh("r");
  const std::vector<Case> cases = {
      {"launcher, user and password",
       AuthClientType::LAUNCHER,
       {.user_id = "u", .user_pw = MaskedStr("p")},
       nullptr},
      {"launcher, empty password",
       AuthClientType::LAUNCHER,
       {.user_id = "u", .user_pw = MaskedStr("")},
       "ValueError"},
      {"launcher, no user id", AuthClientType::LAUNCHER, {.user_pw = MaskedStr("p")}, "ValueError"},
      {"web, both tokens",
       AuthClientType::WEB,
       {.access_token = access, .refresh_token = refresh},
       nullptr},
      {"web, access token only", AuthClientType::WEB, {.access_token = access}, "ValueError"},
      {"launcher, refresh token only",
       AuthClientType::LAUNCHER,
       {.refresh_token = refresh},
       "ValueError"},
      {"another client type",
       static_cast<AuthClientType>(2),
       {.user_id = "u", .user_pw = MaskedStr("p")},
       "NotImplementedError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ZEPRAAuthManager manager(c.type, ZEPRAEnv::DEV, "caller", c.options);
      EXPECT_EQ(c.error, nullptr);
      // Constructing a manager does not sign it in, even when it is given both tokens.
      EXPECT_FALSE(manager.is_signed_in());
    } catch (const Error& error) {
      // Stops before the comparison below would read a null pointer, which happens when a case
      // that expects success throws.
      ASSERT_NE(c.error, nullptr) << error.what();
      EXPECT_EQ(error.kind(), c.error);
    }
  }
}

TEST_F(AuthManagerTest, SignInStoresThePairWithTheAnswersLifetime) {
  // An uneven lifetime, 20 minutes and 34.567 seconds, shows that the milliseconds survive into
  // the expiry.
  service_.set_access_token_lifetime(std::chrono::milliseconds(1234567));
  auto manager = launcher();
  EXPECT_EQ(manager->sign_in(), AuthManagerResult::OK);
  EXPECT_TRUE(manager->is_signed_in());
  const auto token = manager->access_token();
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(token->value(), service_.issued_access_tokens().back());
  EXPECT_TRUE(service_.is_access_token_valid(token->value()));
  // The sign-in instant plus "expires_in", whatever the payload says.
  EXPECT_EQ(token->expired_at(), start_ + std::chrono::milliseconds(1234567));
  EXPECT_EQ(manager->provider()->refresh_token()->value(), service_.issued_refresh_tokens().back());
  EXPECT_EQ(manager->provider()->qzt_info()->lang(), "ko");

  // A second sign-in sends nothing.
  server_.clear_requests();
  // The repeated call has a result of its own, so callers can tell it from a fresh sign-in.
  EXPECT_EQ(manager->sign_in(), AuthManagerResult::SIGN_IN_ALREADY_SIGNED_IN);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(core_log_.contains_line("WARNING Already signed in with `dev@example.com`."));
}

TEST_F(AuthManagerTest, PolicyFailureStopsTheSignInAndIsAskedForAgain) {
  server_.script("GET", test::POLICY_PATH, ScriptedResponse{.status = 503});
  auto manager = launcher();
  // A 503 is tried again until the three attempts are used up, and the credentials are then not
  // posted at all.
  EXPECT_EQ(manager->sign_in(), AuthManagerResult::GET_QZT_INFO_RETRY_COUNT_EXCEEDED);
  EXPECT_EQ(count(test::POLICY_PATH), 3u);
  EXPECT_EQ(count(test::SIGN_IN_PATH), 0u);
  EXPECT_TRUE(core_log_.contains_line(
      "WARNING Failed to get QZT info: result is `GET_QZT_INFO_RETRY_COUNT_EXCEEDED`."));
  EXPECT_FALSE(manager->is_signed_in());

  server_.clear_script("GET", test::POLICY_PATH);
  EXPECT_EQ(manager->sign_in(), AuthManagerResult::OK);
  // Three failed attempts before plus one successful fetch now.
  EXPECT_EQ(count(test::POLICY_PATH), 4u);

  // Once held, the policy is not fetched again.
  EXPECT_EQ(manager->sign_out(), AuthManagerResult::OK);
  EXPECT_EQ(manager->sign_in(), AuthManagerResult::OK);
  EXPECT_EQ(count(test::POLICY_PATH), 4u);
  // One post for the sign-in before the sign-out and one for the sign-in after it; the failed call
  // at the start added none.
  EXPECT_EQ(count(test::SIGN_IN_PATH), 2u);
}

// The results fall into three kinds at both steps. An answer that is understood but refused or
// incomplete cannot be retried, a busy service uses up the attempts, and an answer that cannot be
// read counts as failed.
TEST_F(AuthManagerTest, ServiceCallOutcomesBecomeResults) {
  struct Case {
    const char* name;
    // An empty optional leaves that step to the fake service's normal answer.
    std::optional<ScriptedResponse> policy;
    std::optional<ScriptedResponse> sign_in;
    AuthManagerResult expected;
  };
  const std::string refused = R"({"code": 40004, "message": "no", "value": null})";
  // The code reports success and both tokens are present, yet the empty member alone must make the
  // sign-in fail.
  const std::string no_member = R"({"code": 0, "message": "ok", "value": {"access_token": "a",)"
                                R"( "refresh_token": "r", "expires_in": 1, "expire_in": 1,)"
                                R"( "member": {}, "user": {}, "transaction_id": "t"}})";
  const std::vector<Case> cases = {
      {"policy with an empty record",
       ScriptedResponse{.body = R"({"res_code": 0, "res_message": "", "res_data": {}})"},
       std::nullopt, AuthManagerResult::GET_QZT_INFO_CANNOT_RETRY_REQUEST},
      {"policy code not a number",
       ScriptedResponse{.body = R"({"res_code": "x", "res_message": "", "res_data": {}})"},
       std::nullopt, AuthManagerResult::GET_QZT_INFO_FAILED},
      {"sign-in refused", std::nullopt, ScriptedResponse{.body = refused},
       AuthManagerResult::SIGN_IN_CANNOT_RETRY_REQUEST},
      {"sign-in answer without a usable member", std::nullopt, ScriptedResponse{.body = no_member},
       AuthManagerResult::SIGN_IN_CANNOT_RETRY_REQUEST},
      {"sign-in busy", std::nullopt, ScriptedResponse{.status = 503},
       AuthManagerResult::SIGN_IN_RETRY_COUNT_EXCEEDED},
      {"sign-in answer cut short", std::nullopt,
       ScriptedResponse{.fault = test::BodyFault::TRUNCATE, .from_handler = true},
       AuthManagerResult::SIGN_IN_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.policy) server_.script("GET", test::POLICY_PATH, *c.policy);
    if (c.sign_in) server_.script("POST", test::SIGN_IN_PATH, *c.sign_in);
    // Without this, a line logged by an earlier case could satisfy the check below.
    core_log_.clear();
    // A new manager for each case, because one that already holds the policy would skip the fetch
    // and never meet a scripted policy answer.
    auto manager = launcher();
    const AuthManagerResult result = manager->sign_in();
    EXPECT_EQ(result, c.expected);
    EXPECT_FALSE(manager->is_signed_in());
    EXPECT_EQ(manager->access_token(), nullptr);
    // Policy failures end earlier and log a different line, so they are left out here.
    if (c.sign_in) {
      EXPECT_TRUE(core_log_.contains_line("WARNING Failed to sign in: result is `" +
                                          name_of(c.expected) + "`."));
    }
    server_.clear_script("GET", test::POLICY_PATH);
    server_.clear_script("POST", test::SIGN_IN_PATH);
  }
  // The wrong password, refused by the service itself.
  AuthManagerOptions wrong = launcher_options();
  wrong.user_pw = MaskedStr("not-the-password");
  ZEPRAAuthManager manager(AuthClientType::LAUNCHER, ZEPRAEnv::QA, "caller", wrong);
  EXPECT_EQ(manager.sign_in(), AuthManagerResult::SIGN_IN_CANNOT_RETRY_REQUEST);
}

TEST_F(AuthManagerTest, SignOutEndsTheSignInAndKeepsTheRefreshToken) {
  auto manager = launcher();
  EXPECT_EQ(manager->sign_out(), AuthManagerResult::SIGN_OUT_ALREADY_SIGNED_OUT);
  EXPECT_TRUE(core_log_.contains_line("WARNING Not signed in."));
  // Signing out while not signed in is settled locally, without a request.
  EXPECT_TRUE(server_.requests().empty());

  ASSERT_EQ(manager->sign_in(), AuthManagerResult::OK);
  const std::string access = manager->access_token()->value();
  // Taken before the sign-out to show afterwards that the manager still holds the same refresh
  // token.
  const auto refresh = manager->provider()->refresh_token();
  EXPECT_EQ(service_.open_sign_ins(), 1u);

  // A failed sign-out changes nothing.
  server_.script("POST", test::SIGN_OUT_PATH, ScriptedResponse{.status = 500});
  // A 500 is retried like a 503. The local state changes only once the service has confirmed, so
  // the manager remains signed in and a later attempt can still succeed.
  EXPECT_EQ(manager->sign_out(), AuthManagerResult::SIGN_OUT_RETRY_COUNT_EXCEEDED);
  EXPECT_TRUE(manager->is_signed_in());
  EXPECT_EQ(manager->access_token()->value(), access);
  server_.clear_script("POST", test::SIGN_OUT_PATH);

  EXPECT_EQ(manager->sign_out(), AuthManagerResult::OK);
  EXPECT_FALSE(manager->is_signed_in());
  EXPECT_EQ(manager->access_token(), nullptr);
  EXPECT_EQ(manager->provider()->refresh_token(), refresh);
  // The sign-in is gone on the service's side too, not just forgotten by the manager.
  EXPECT_EQ(service_.open_sign_ins(), 0u);
  EXPECT_FALSE(service_.is_access_token_valid(access));
  const auto request = server_.requests_for(test::SIGN_OUT_PATH).back();
  // The request is authorised by the very token it ends, so the manager must not drop the token
  // before sending.
  EXPECT_EQ(request.header("Authorization"), "Bearer " + access);
  // Compared as text, so the space after the colon is part of the expectation.
  EXPECT_EQ(request.body, R"({"session_type": "CURRENT"})");
}

TEST_F(AuthManagerTest, WebManagerWithTokensOnlyNeverSignsIn) {
  ZEPRAAuthManager manager(
      AuthClientType::WEB, ZEPRAEnv::DEV, "caller",
      {.access_token = ZEPRAUserAccessToken("a.b.c"), .refresh_token = ZEPRAUserRefreshToken("r")});
  // Signing in takes a user id and password, which this manager lacks; the tokens do not stand in
  // for them. Nor do they count as being signed in, so the sign-out below finds nothing to end.
  EXPECT_EQ(manager.sign_in(), AuthManagerResult::SIGN_IN_INVALID_PARAMETER);
  EXPECT_TRUE(core_log_.contains_line("WARNING Failed to sign in: invalid parameter."));
  EXPECT_EQ(manager.sign_out(), AuthManagerResult::SIGN_OUT_ALREADY_SIGNED_OUT);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(AuthManagerTest, WebManagerSignsInWithThePasswordInClear) {
  ZEPRAAuthManager manager(
      AuthClientType::WEB, ZEPRAEnv::LIVE, "caller",
      {.user_id = test::USER_ID, .user_pw = MaskedStr(test::PASSWORD), .timing = clock_.timing()});
  EXPECT_EQ(manager.sign_in(), AuthManagerResult::OK);
  // The body is parsed, not compared as text, so only the value of the password field matters.
  EXPECT_EQ(nlohmann::json::parse(server_.requests_for(test::SIGN_IN_PATH).back().body)
                .at("provider_data")
                .at("password"),
            test::PASSWORD);
}

TEST_F(AuthManagerTest, NoAttemptsMeansNoRequest) {
  // With no attempts allowed the policy step ends at once with the same result as when the
  // attempts run out.
  auto manager = launcher(0);
  EXPECT_EQ(manager->sign_in(), AuthManagerResult::GET_QZT_INFO_RETRY_COUNT_EXCEEDED);
  ZEPRAAuthManager web(AuthClientType::WEB, ZEPRAEnv::DEV, "caller",
                       {.access_token = ZEPRAUserAccessToken("a.b.c"),
                        .refresh_token = ZEPRAUserRefreshToken("r"),
                        .api_max_retry_count = 0});
  // Starting the refresh thread needs the policy as well, so the failure is returned to the caller
  // and no thread is left running.
  EXPECT_EQ(web.start_refresh_token_thread(), AuthManagerResult::GET_QZT_INFO_RETRY_COUNT_EXCEEDED);
  EXPECT_FALSE(web.provider()->is_refresh_token_thread_running());
  EXPECT_TRUE(server_.requests().empty());
}

TEST(FormatTimeDeltaTest, WritesHoursMinutesSecondsAndDays) {
  using std::chrono::microseconds;
  // Days are rounded down and the time of day stays positive: -500,000 microseconds is one day
  // back plus 23:59:59.5. The fraction appears only when it is not zero, with six digits, as in
  // 3,540,123,456 microseconds, which is 59 minutes and 123,456 microseconds. Both 1 and -1 take
  // the singular "day".
  const std::vector<std::pair<std::int64_t, const char*>> table = {
      {0, "0:00:00"},
      {61'000'000, "0:01:01"},
      {3'540'123'456, "0:59:00.123456"},
      {1'000'001, "0:00:01.000001"},
      {86'400'000'000, "1 day, 0:00:00"},
      {2 * 86'400'000'000 + 3'723'000'000, "2 days, 1:02:03"},
      {-500'000, "-1 day, 23:59:59.500000"},
      {-2 * 86'400'000'000, "-2 days, 0:00:00"},
  };
  for (const auto& [micros, text] : table) {
    EXPECT_EQ(format_time_delta(microseconds(micros)), text) << micros;
  }
}

}  // namespace
}  // namespace zepra::common
