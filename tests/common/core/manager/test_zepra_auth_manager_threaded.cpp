// The refresh thread, run check by check on a stepped clock.
#include <atomic>
#include <thread>

#include <openssl/evp.h>

#include "auth_manager_fixture.hpp"
#include "common/log/handlers.hpp"
#include "common/util/http_request/zepra_auth.hpp"
#include "support/temp_dir.hpp"

namespace zepra::common {
namespace {

using std::chrono::milliseconds;
using test::ScriptedResponse;

bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 60'000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return false;
}

class AuthRefreshThreadedTest : public test::AuthManagerTest {
 protected:
  // A signed-in launcher manager whose tokens live `lifetime` and whose
  // refresh thread runs.
  std::unique_ptr<ZEPRAAuthManager> running(milliseconds lifetime) {
    service_.set_access_token_lifetime(lifetime);
    auto manager = launcher();
    EXPECT_EQ(manager->sign_in(), AuthManagerResult::OK);
    EXPECT_EQ(manager->start_refresh_token_thread(), AuthManagerResult::OK);
    return manager;
  }

  // Runs the thread until the clock reaches `seconds` after the start.
  void run_until(double seconds) {
    clock_.run_until(at(seconds));
    ASSERT_TRUE(clock_.wait_paused());
  }
};

TEST_F(AuthRefreshThreadedTest, RefreshesAtACheckWithLessThanTheThresholdLeft) {
  auto manager = running(milliseconds(89'900));  // 30 s left at the first check
  const auto first = manager->access_token();
  const auto first_refresh = manager->provider()->refresh_token();

  run_until(59.8);
  EXPECT_EQ(count(test::REFRESH_PATH), 0u);
  // The 600th pass, after 599 sleeps, looks at the token.
  run_until(60);
  EXPECT_EQ(count(test::REFRESH_PATH), 1u);
  const auto second = manager->access_token();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second->value(), first->value());
  EXPECT_EQ(second->value(), service_.issued_access_tokens().back());
  EXPECT_EQ(second->expired_at(), at(59.9) + milliseconds(89'900));
  EXPECT_EQ(manager->provider()->refresh_token()->value(), service_.issued_refresh_tokens().back());
  EXPECT_NE(manager->provider()->refresh_token(), first_refresh);
  EXPECT_TRUE(manager->is_signed_in());
  // The policy held since the sign-in served the thread too.
  EXPECT_EQ(count(test::POLICY_PATH), 1u);
  EXPECT_TRUE(core_log_.messages_at(log::LEVEL_DEBUG).empty());

  manager->stop_refresh_token_thread();
  EXPECT_FALSE(manager->provider()->is_refresh_token_thread_running());
}

TEST_F(AuthRefreshThreadedTest, LogsTheRemainingTimeAndRefreshesAtTheNextCheck) {
  auto manager = running(milliseconds(120'900));  // 61 s left at the first check
  run_until(60);
  EXPECT_EQ(count(test::REFRESH_PATH), 0u);
  EXPECT_EQ(core_log_.messages_at(log::LEVEL_DEBUG),
            std::vector<std::string>{"Not yet to refresh token: remaining time is `0:01:01`."});
  run_until(119.9);
  EXPECT_EQ(count(test::REFRESH_PATH), 1u);
  EXPECT_EQ(manager->access_token()->expired_at(), at(119.8) + milliseconds(120'900));
  manager->stop_refresh_token_thread();
}

// The schedule for the token's lifetime, check by check over three
// lifetimes: every renewal comes with at least a third of a short-lived
// token's life left, and 30 s or more of a longer one's.
TEST_F(AuthRefreshThreadedTest, InTimeScheduleRenewsEveryTokenWellBeforeItExpires) {
  struct Case {
    double lifetime;
    double least_margin;
  };
  const Case cases[] = {{2, 2.0 / 3}, {30, 10},  {90, 30},  {119.9, 119.9 / 3},
                        {120, 30},    {121, 30}, {3600, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lifetime);
    const auto lifetime = milliseconds(std::llround(c.lifetime * 1000));
    service_.set_access_token_lifetime(lifetime);
    server_.clear_requests();
    auto manager = launcher();
    ASSERT_EQ(manager->sign_in(), AuthManagerResult::OK);
    const UtcInstant signed_in = clock_.now();
    ASSERT_EQ(manager->provider()->start_refresh_token_thread_in_time(), AuthManagerResult::OK);

    const RefreshSchedule schedule = refresh_schedule_for(c.lifetime);
    const auto pass =
        std::chrono::microseconds(std::llround(schedule.check_interval_seconds * 1e6));
    auto held = manager->access_token();
    std::vector<double> margins;
    // Up to half a pass after each check: the thread has looked (and renewed)
    // and sleeps again.
    for (auto limit = signed_in + pass + pass / 2; limit < signed_in + 3 * lifetime;
         limit += pass) {
      clock_.run_until(limit);
      ASSERT_TRUE(clock_.wait_paused());
      const auto current = manager->access_token();
      if (current == held) continue;
      // Stored at the instant the answer came: its expiry less the lifetime.
      const auto renewed_at = current->expired_at() - lifetime;
      margins.push_back(std::chrono::duration<double>(held->expired_at() - renewed_at).count());
      held = current;
    }
    manager->stop_refresh_token_thread();
    EXPECT_GE(margins.size(), 2u);
    EXPECT_EQ(count(test::REFRESH_PATH), margins.size());
    for (const double margin : margins) {
      EXPECT_GE(margin, c.least_margin);
      EXPECT_LE(margin, schedule.threshold_seconds);
    }
  }
}

// A failed first attempt (one 503, then two) is tried again with the
// executor's longest waits, and the new token still comes before the old
// one expires.
TEST_F(AuthRefreshThreadedTest, RetriedRefreshEndsBeforeTheTokenExpires) {
  constexpr auto LIFETIME = milliseconds(90'000);
  for (const int failures : {1, 2}) {
    SCOPED_TRACE(failures);
    service_.set_access_token_lifetime(LIFETIME);
    server_.clear_requests();
    std::vector<ScriptedResponse> answers(static_cast<std::size_t>(failures),
                                          ScriptedResponse{.status = 503});
    answers.push_back(ScriptedResponse{.from_handler = true});
    server_.script("POST", test::REFRESH_PATH, answers);
    AuthManagerOptions options = launcher_options();
    options.timing = clock_.timing_with_retry_waits(0.999);
    ZEPRAAuthManager manager(AuthClientType::LAUNCHER, ZEPRAEnv::QA, "caller", options);
    ASSERT_EQ(manager.sign_in(), AuthManagerResult::OK);
    const auto first = manager.access_token();
    ASSERT_EQ(manager.provider()->start_refresh_token_thread_in_time(), AuthManagerResult::OK);

    // The check halfway through the token's life, with its retries.
    clock_.run_until(first->expired_at() - LIFETIME / 2 + milliseconds(1));
    ASSERT_TRUE(clock_.wait_paused());
    manager.stop_refresh_token_thread();
    EXPECT_EQ(count(test::REFRESH_PATH), static_cast<std::size_t>(failures + 1));
    const auto second = manager.access_token();
    ASSERT_NE(second, first);
    EXPECT_EQ(second->value(), service_.issued_access_tokens().back());
    // Waits of 1.999 s and 1.999^2 s: renewed 2 or 6 s after the check, with
    // 43 or 39 s of the first token left.
    const auto renewed_at = second->expired_at() - LIFETIME;
    EXPECT_GE(first->expired_at() - renewed_at, std::chrono::seconds(30));
    EXPECT_EQ(core_log_.messages_at(log::LEVEL_WARNING).size(), 0u);
    server_.clear_script("POST", test::REFRESH_PATH);
  }
}

TEST_F(AuthRefreshThreadedTest, OneThreadAtATimeAndANewOneAfterItEnded) {
  auto manager = running(milliseconds(30'000));
  EXPECT_EQ(manager->start_refresh_token_thread(),
            AuthManagerResult::REFRESH_TOKEN_THREAD_ALREADY_RUNNING);
  EXPECT_TRUE(
      core_log_.contains_line("WARNING Failed to start refresh token thread: already running."));

  // A refused refresh ends the thread.
  server_.script("POST", test::REFRESH_PATH, ScriptedResponse{.status = 400});
  clock_.run_until(at(60));
  ASSERT_TRUE(eventually([&] { return !manager->provider()->is_refresh_token_thread_running(); }));
  EXPECT_TRUE(core_log_.contains_line(
      "WARNING Failed to refresh token: result is `REFRESH_TOKEN_CANNOT_RETRY_REQUEST`."));

  server_.clear_script("POST", test::REFRESH_PATH);
  EXPECT_EQ(manager->start_refresh_token_thread(), AuthManagerResult::OK);
  clock_.run_until(at(120));
  ASSERT_TRUE(clock_.wait_paused());
  EXPECT_EQ(count(test::REFRESH_PATH), 2u);
  EXPECT_EQ(manager->access_token()->value(), service_.issued_access_tokens().back());
  manager->stop_refresh_token_thread();
  manager->stop_refresh_token_thread();  // nothing left to stop
}

TEST_F(AuthRefreshThreadedTest, EndsAtTheNextCheckAfterSignOut) {
  auto manager = running(milliseconds(30'000));
  EXPECT_EQ(manager->sign_out(), AuthManagerResult::OK);
  clock_.run_until(at(60));
  ASSERT_TRUE(eventually([&] { return !manager->provider()->is_refresh_token_thread_running(); }));
  EXPECT_TRUE(core_log_.contains_line("WARNING Failed to refresh token: invalid parameter."));
  EXPECT_EQ(count(test::REFRESH_PATH), 0u);
  EXPECT_EQ(manager->start_refresh_token_thread(),
            AuthManagerResult::REFRESH_TOKEN_INVALID_PARAMETER);
}

TEST_F(AuthRefreshThreadedTest, StopDuringARefreshReturnsAfterTheNewPairIsStored) {
  auto manager = running(milliseconds(30'000));
  server_.script("POST", test::REFRESH_PATH,
                 ScriptedResponse{.delay = milliseconds(300), .from_handler = true});
  clock_.run_until(at(60));
  ASSERT_TRUE(eventually([&] { return count(test::REFRESH_PATH) == 1; }));
  manager->stop_refresh_token_thread();
  EXPECT_FALSE(manager->provider()->is_refresh_token_thread_running());
  EXPECT_EQ(manager->access_token()->value(), service_.issued_access_tokens().back());
  EXPECT_EQ(service_.issued_access_tokens().size(), 2u);
}

TEST_F(AuthRefreshThreadedTest, StopWakesASleepingPass) {
  // The real sleep: a stop must not wait for the interval.
  AuthManagerOptions options = launcher_options();
  options.timing.sleep = nullptr;
  ZEPRAAuthManager manager(AuthClientType::LAUNCHER, ZEPRAEnv::QA, "caller", options);
  ASSERT_EQ(manager.sign_in(), AuthManagerResult::OK);
  ASSERT_EQ(manager.provider()->start_refresh_token_thread(3600, 7200), AuthManagerResult::OK);
  manager.stop_refresh_token_thread();
  EXPECT_FALSE(manager.provider()->is_refresh_token_thread_running());
}

TEST_F(AuthRefreshThreadedTest, WebTokensWithoutReadableExpiryRefreshAtTheFirstCheck) {
  ZEPRAAuthManager signer(AuthClientType::WEB, ZEPRAEnv::DEV, "caller",
                          {.user_id = test::USER_ID, .user_pw = MaskedStr(test::PASSWORD)});
  ASSERT_EQ(signer.sign_in(), AuthManagerResult::OK);
  server_.clear_requests();

  ZEPRAAuthManager web(
      AuthClientType::WEB, ZEPRAEnv::DEV, "caller",
      {.access_token = ZEPRAUserAccessToken("opaque", std::nullopt, clock_.timing().clock),
       .refresh_token = *signer.provider()->refresh_token(),
       .timing = clock_.timing()});
  EXPECT_EQ(web.start_refresh_token_thread(), AuthManagerResult::OK);
  EXPECT_EQ(count(test::POLICY_PATH), 1u);
  run_until(60);
  EXPECT_EQ(count(test::REFRESH_PATH), 1u);
  EXPECT_EQ(web.access_token()->value(), service_.issued_access_tokens().back());
  EXPECT_FALSE(web.is_signed_in());
  web.stop_refresh_token_thread();
}

TEST_F(AuthRefreshThreadedTest, ADroppedManagerLeavesItsThreadRunning) {
  auto manager = running(milliseconds(30'000));
  const std::weak_ptr<ZEPRAAuthProvider> provider = manager->provider();
  manager.reset();
  ASSERT_FALSE(provider.expired());
  run_until(60);
  EXPECT_EQ(count(test::REFRESH_PATH), 1u);
  provider.lock()->stop_refresh_token_thread();
  // The thread lets go of the provider once it has ended.
  EXPECT_TRUE(eventually([&] { return provider.expired(); }));
}

// Readers in tight loops while the thread replaces tokens as fast as the
// service answers and another caller signs out and stops the thread.
TEST_F(AuthRefreshThreadedTest, ReadersSeeWholeTokensWhileTheyAreReplaced) {
  auto manager = running(milliseconds(30'000));
  clock_.run_until(at(1e9));  // never pause
  std::atomic<bool> done{false};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const auto token = manager->access_token();
        const bool signed_in = manager->is_signed_in();
        if (token) {
          const std::string& text = token->value();
          EXPECT_EQ(std::count(text.begin(), text.end(), '.'), 2) << text;
          EXPECT_GE(token->expired_at(), start_);
          EXPECT_EQ(token->masked_value(), "********");
        }
        (void)signed_in;
        ++reads;
        // Readers that never yield can starve the refresh of its lock where
        // the readers-writer lock prefers readers (winpthreads on 2 cores).
        std::this_thread::yield();
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return service_.issued_access_tokens().size() >= 6; }));
  std::thread closer([&] {
    EXPECT_EQ(manager->sign_out(), AuthManagerResult::OK);
    manager->stop_refresh_token_thread();
  });
  closer.join();
  done.store(true);
  for (auto& reader : readers) reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_FALSE(manager->provider()->is_refresh_token_thread_running());
  // No refresh that was under way across the sign-out brings a token back.
  EXPECT_EQ(manager->access_token(), nullptr);
  EXPECT_FALSE(manager->is_signed_in());
  EXPECT_EQ(service_.open_sign_ins(), 0u);
}

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(
      reinterpret_cast<unsigned char*>(out.data()),
      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()))));
  return out;
}

std::string hex(const std::string& bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += DIGITS[c >> 4];
    out += DIGITS[c & 0xf];
  }
  return out;
}

TEST_F(AuthRefreshThreadedTest, NoSecretReachesALogFile) {
  test::TempDir dir;
  auto& root = log::get_logger(ROOT_LOGGER_NAME);
  const int previous = root.level();
  root.set_level(log::LEVEL_DEBUG);
  auto file = std::make_shared<log::FileHandler>(dir / "all.log");
  root.add_handler(file);

  auto manager = running(milliseconds(30'000));
  run_until(60);
  manager->stop_refresh_token_thread();
  EXPECT_EQ(manager->sign_out(), AuthManagerResult::OK);
  root.remove_handler(file);
  file->close();
  root.set_level(previous);

  const std::string content = test::read_file(dir / "all.log");
  ASSERT_NE(content.find("Calling `http_pc_refresh_token_launcher`"), std::string::npos);
  ASSERT_NE(content.find("Arguments: (QA, 'dev@example.com', ********"), std::string::npos);

  const auto& clients = test::test_sign_in_clients(ZEPRAEnv::QA);
  std::vector<std::string> secrets = {
      test::PASSWORD, clients.launcher_client_id, clients.launcher_password_key,
      launcher_password_form(MaskedStr(test::PASSWORD), MaskedStr(clients.launcher_password_key))
          .value()};
  for (const auto& token : service_.issued_access_tokens()) secrets.push_back(token);
  for (const auto& token : service_.issued_refresh_tokens()) secrets.push_back(token);
  ASSERT_EQ(service_.issued_access_tokens().size(), 2u);
  for (const std::string& secret : secrets) {
    for (const std::string& form : {secret, base64(secret), hex(secret),
                                    to_upper_ascii(hex(secret)), to_lower_ascii(secret)}) {
      EXPECT_EQ(content.find(form), std::string::npos) << "found " << form;
    }
  }
}

}  // namespace
}  // namespace zepra::common
