#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "../../util/http_request/http_test_fixture.hpp"
#include "common/config/deployment_settings.hpp"
#include "common/core/manager/zepra_auth_manager.hpp"
#include "support/fake_platform/sign_in_service.hpp"
#include "support/log_capture.hpp"
#include "support/sign_in_fixture.hpp"

namespace zepra::test {

// A clock for the refresh thread that moves only when the thread sleeps: each
// sleep advances it by the interval. Once it reaches the limit, the sleeping
// thread waits (waking when its stop event is set) until the test moves the
// limit, so a test runs the thread check by check without real waiting.
class SteppedClock {
 public:
  explicit SteppedClock(common::UtcInstant start) : now_(start), limit_(start) {}

  common::UtcInstant now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }

  void sleep(const common::ManualResetEvent& stop, double seconds) {
    std::unique_lock lock(mutex_);
    now_ += std::chrono::microseconds(std::llround(seconds * 1e6));
    while (now_ >= limit_ && !stop.is_set()) {
      paused_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::milliseconds(1));
    }
    paused_ = false;
  }

  // Lets the thread run until the clock reaches `limit`.
  void run_until(common::UtcInstant limit) {
    std::lock_guard lock(mutex_);
    limit_ = limit;
    paused_ = false;
    changed_.notify_all();
  }

  // Waits until the thread sleeps at the limit; false after `timeout`.
  bool wait_paused(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return paused_ && now_ >= limit_; });
  }

  common::AuthTiming timing() {
    return {.clock = [this] { return now(); },
            .sleep = [this](const common::ManualResetEvent& stop,
                            double seconds) { sleep(stop, seconds); },
            .retry = {.sleep = [](double) {}, .uniform = [] { return 0.0; }}};
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  common::UtcInstant now_;
  common::UtcInstant limit_;
  bool paused_ = false;
};

inline constexpr const char* USER_ID = "dev@example.com";
inline constexpr const char* PASSWORD = "pa55-word-1";
inline constexpr const char* POLICY_PATH = "/qzt/v2/client/policy/total";
inline constexpr const char* SIGN_IN_PATH = "/sign/v2.1/pc/signin";
inline constexpr const char* REFRESH_PATH = "/sign/v2.0/pc/refresh";
inline constexpr const char* SIGN_OUT_PATH = "/sign/v1.0/user/signout";

// The fake platform with its sign-in service and one account, the settings
// pointing at it, a stepped clock and a capture of the manager's log.
class AuthManagerTest : public HttpTest {
 protected:
  AuthManagerTest()
      : service_(server_, test_sign_in_service_options({{USER_ID, PASSWORD}})),
        start_(std::chrono::time_point_cast<std::chrono::microseconds>(
            std::chrono::system_clock::now())),
        clock_(start_),
        core_log_(common::CORE_LOGGER_NAME) {
    common::use_deployment_settings(fake_platform_settings(server_));
  }

  common::AuthManagerOptions launcher_options(int attempts = 3) {
    return {.user_id = USER_ID,
            .user_pw = common::MaskedStr(PASSWORD),
            .api_max_retry_count = attempts,
            .timing = clock_.timing()};
  }

  std::unique_ptr<common::ZEPRAAuthManager> launcher(int attempts = 3) {
    return std::make_unique<common::ZEPRAAuthManager>(common::AuthClientType::LAUNCHER,
                                                      common::ZEPRAEnv::QA, "caller-1",
                                                      launcher_options(attempts));
  }

  std::size_t count(const char* path) const { return server_.requests_for(path).size(); }

  // The clock `seconds` after the start.
  common::UtcInstant at(double seconds) const {
    return start_ + std::chrono::microseconds(std::llround(seconds * 1e6));
  }

  FakeSignInService service_;
  common::UtcInstant start_;
  SteppedClock clock_;
  LogCapture core_log_;
};

}  // namespace zepra::test
