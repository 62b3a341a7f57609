/*
 * Runs the retry policy of storage requests against recorded waits and a fixed random draw, so the
 * schedule can be checked exactly and without sleeping. A request that fails a set number of times
 * goes through with_attempts, and the tests compare the calls made, the waits taken, the warnings
 * logged and the error that comes out. Stop requests are tested twice: once raised from inside a
 * recorded wait, and once from another thread against the real wait.
 */
#include <atomic>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "uploader/core/constants.hpp"
#include "uploader/util/storage/storage_retry.hpp"

namespace zepra::uploader::storage {
namespace {

// Waits recorded instead of slept, with a fixed draw.
struct RecordedTiming {
  std::vector<double> waits;
  double draw = 0.5;
  // When set, the recorded wait itself requests the stop, which acts out a stop that arrives in
  // the middle of a pause.
  std::stop_source* stop_on_wait = nullptr;

  // Both callbacks hold a pointer to this object, so it must outlive the StorageRetry it returns.
  StorageRetry retry(int attempts) {
    return {.attempts = attempts,
            .timing = {.sleep =
                           [this](double seconds, const std::stop_token&) {
                             waits.push_back(seconds);
                             if (stop_on_wait) stop_on_wait->request_stop();
                           },
                       .uniform = [this] { return draw; }}};
  }
};

TEST(StorageRetryTest, WaitsGrowAndSpreadAroundTheirMiddle) {
  RecordedTiming timing;
  struct Case {
    int attempt;
    double draw;
    double wait;
  };
  // The rows fit 0.5 * 2^(attempt - 1) * (0.5 + draw) seconds. Attempt 1 with draw 0.999 gives 0.5
  // * 1.499 = 0.7495, and attempt 6 with draw 0.5 gives 16. Attempt 40 stays at 16, so growth is
  // capped, and attempt 0 counts as attempt 1.
  const Case cases[] = {
      {1, 0.0, 0.25}, {1, 0.5, 0.5},  {1, 0.999, 0.7495}, {2, 0.5, 1.0},
      {3, 0.0, 1.0},  {6, 0.5, 16.0}, {40, 0.5, 16.0},    {0, 0.5, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.attempt) + " " + std::to_string(c.draw));
    timing.draw = c.draw;
    EXPECT_DOUBLE_EQ(timing.retry(3).wait_after(c.attempt), c.wait);
  }
}

// Which failures are tried again, how often, with which waits, and what is
// thrown in the end.
TEST(StorageRetryTest, RetryableFailuresAreTriedAgainUpToTheAttempts) {
  const StorageRequestError slow_down("PUT k: HTTP 503 SlowDown", 503, "SlowDown", true);
  const StorageRequestError refused("PUT k: HTTP 403 SignatureDoesNotMatch", 403,
                                    "SignatureDoesNotMatch", false);
  const StorageRequestError unreachable("PUT k: ConnectionError: Couldn't connect to server", 0, {},
                                        true, StorageFailure::CONNECTION);
  const StorageRequestError stalled("PUT k: TimeoutError: the exchange stalled", 0, {}, true,
                                    StorageFailure::STALL);
  struct Case {
    const char* name;
    int attempts;
    int failures;  // before a success
    const StorageRequestError* error;
    int calls;
    // One entry fewer than the calls, since no wait follows the last attempt.
    std::vector<double> waits;
    bool throws;
  };
  // Five failures are more than any row has attempts for, so those rows never reach the success.
  // Zero attempts still sends the request once.
  const Case cases[] = {
      {"first attempt succeeds", 3, 0, &slow_down, 1, {}, false},
      {"two retryable failures, then success", 3, 2, &slow_down, 3, {0.5, 1.0}, false},
      {"retryable until the attempts are used", 3, 5, &slow_down, 3, {0.5, 1.0}, true},
      {"one attempt only", 1, 5, &slow_down, 1, {}, true},
      {"no attempt is still one", 0, 5, &slow_down, 1, {}, true},
      {"refused at once", 3, 5, &refused, 1, {}, true},
      {"no connection, on the same schedule", 3, 5, &unreachable, 3, {0.5, 1.0}, true},
      {"a stall, on the same schedule", 3, 1, &stalled, 2, {0.5}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log(UPLOADER_LOGGER_NAME);
    RecordedTiming timing;
    int calls = 0;
    auto request = [&] {
      // The count goes up before the comparison: with two failures, calls 1 and 2 throw and call 3
      // returns.
      if (++calls <= c.failures) throw *c.error;
      return std::string("etag");
    };
    if (c.throws) {
      try {
        with_attempts(timing.retry(c.attempts), {}, request);
        ADD_FAILURE() << "nothing thrown";
      } catch (const StorageRequestError& error) {
        EXPECT_EQ(error.code(), c.error->code());
      }
    } else {
      EXPECT_EQ(with_attempts(timing.retry(c.attempts), {}, request), "etag");
    }
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(timing.waits, c.waits);
    const auto warnings = log.messages_at(common::log::LEVEL_WARNING);
    // One warning per wait: the failure that ends the attempts is thrown, not logged as one to be
    // retried.
    EXPECT_EQ(warnings.size(), c.waits.size());
    // Each names how the request failed.
    for (const auto& warning : warnings) {
      // rfind with position 0 can only match at the start, so this is a prefix check.
      EXPECT_EQ(warning.rfind("Storage request failed (" +
                                  std::string(to_string(c.error->failure())) + "), attempt ",
                              0),
                0u)
          << warning;
    }
  }
}

TEST(StorageRetryTest, StopDuringTheWaitEndsWithStorageStopped) {
  RecordedTiming timing;
  std::stop_source stop;
  timing.stop_on_wait = &stop;
  int calls = 0;
  EXPECT_THROW(with_attempts(timing.retry(3), stop.get_token(),
                             [&] {
                               ++calls;
                               throw StorageRequestError("HEAD k: HTTP 500", 500, {}, true);
                             }),
               StorageStopped);
  // The error was retryable and two attempts were left, so only the stop can have ended the loop.
  EXPECT_EQ(calls, 1);
  // Stopped before: no wait at all.
  EXPECT_FALSE(timing.retry(3).pause(1, stop.get_token()));
  // Still the single wait of the first part; the pause on a stopped token added none.
  EXPECT_EQ(timing.waits.size(), 1u);
}

// The real wait ends when the stop is requested, not when its hour is up (a
// wait that ignored the stop would run into the test's time limit).
TEST(StorageRetryThreaded, DefaultWaitEndsOnTheStopRequest) {
  std::stop_source stop;
  // Says that the thread is about to sleep, not that it already does. Either order is fine,
  // because a stop token stays stopped and a wait begun later must end as well.
  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    waiting = true;
    default_storage_retry_timing().sleep(3600.0, stop.get_token());
  });
  while (!waiting.load()) std::this_thread::yield();
  stop.request_stop();
  waiter.join();
  // The same with the default timing: pause reports false when a stop cut it off.
  EXPECT_FALSE(StorageRetry{}.pause(1, stop.get_token()));
}

}  // namespace
}  // namespace zepra::uploader::storage
