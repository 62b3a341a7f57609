#pragma once

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "common/core/manager/zepra_auth_manager.hpp"
#include "common/util/manual_reset_event.hpp"
#include "common/util/utc_clock.hpp"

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

  // Moves the clock on by `seconds` without pausing.
  void advance(double seconds) {
    std::lock_guard lock(mutex_);
    now_ += std::chrono::microseconds(std::llround(seconds * 1e6));
  }

  // The refresh thread's clock and sleeps; the retry executor's waits take no
  // time and its draws give 0.
  common::AuthTiming timing() {
    return {.clock = [this] { return now(); },
            .sleep = [this](const common::ManualResetEvent& stop,
                            double seconds) { sleep(stop, seconds); },
            .retry = {.sleep = [](double) {}, .uniform = [] { return 0.0; }}};
  }

  // As `timing`, but the retry executor's waits move the clock on, and its
  // draws give `uniform`.
  common::AuthTiming timing_with_retry_waits(double uniform) {
    common::AuthTiming timing = this->timing();
    timing.retry = {.sleep = [this](double seconds) { advance(seconds); },
                    .uniform = [uniform] { return uniform; }};
    return timing;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  common::UtcInstant now_;
  common::UtcInstant limit_;
  bool paused_ = false;
};

}  // namespace zepra::test
