#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <utility>

#include "common/log/logger.hpp"
#include "common/util/error.hpp"
#include "uploader/core/constants.hpp"
#include "uploader/util/storage/s3_client.hpp"

namespace zepra::uploader::storage {

// How the storage side waits between attempts and draws its jitter: `sleep`
// waits `seconds` unless `stop` is requested first (it then returns early),
// `uniform` gives a number in [0, 1). The defaults wait on the stop token for
// real and draw from a per-thread generator (an empty member takes its
// default); tests record the waits and return at once.
struct StorageRetryTiming {
  std::function<void(double seconds, const std::stop_token& stop)> sleep;
  std::function<double()> uniform;
};
const StorageRetryTiming& default_storage_retry_timing();

// The storage side's one retry rule, for single requests (the transfers' and
// the manifest's) and for the restarts of the whole upload alike.
struct StorageRetry {
  // Attempts in all, at least one.
  int attempts = 3;
  StorageRetryTiming timing = default_storage_retry_timing();

  // Seconds to wait after failed attempt `attempt` (1, 2, ...):
  // 0.5 * 2^(attempt - 1), at most 16, times 0.5 + u for u uniform in [0, 1),
  // so that transfers that failed together (a storage that answered SlowDown
  // to all of them) do not come back together.
  double wait_after(int attempt) const;

  // Waits after failed attempt `attempt`. False when `stop` was requested
  // before or during the wait: no further attempt is made then.
  bool pause(int attempt, const std::stop_token& stop) const;
};

// Runs `request` until it succeeds or fails with an error that another
// attempt cannot help (anything but a retryable StorageRequestError), for at
// most `retry.attempts` attempts, waiting in between as `retry` says; every
// failure that is tried again is logged as a WARNING that names how it
// failed ("Storage request failed (connection), attempt 1 of 3: ..."). A
// failed connection costs at most the connect timeout and a stall the stall
// time, so that a storage nobody can reach is given up after the attempts
// and their waits. Throws the last failure, or StorageStopped when `stop`
// ended the waiting.
template <typename Request>
auto with_attempts(const StorageRetry& retry, const std::stop_token& stop, Request&& request) {
  for (int attempt = 1;; ++attempt) {
    try {
      return request();
    } catch (const StorageRequestError& error) {
      if (!error.retryable() || attempt >= retry.attempts) throw;
      common::log::get_logger(UPLOADER_LOGGER_NAME)
          .warning("Storage request failed (" + std::string(to_string(error.failure())) +
                   "), attempt " + std::to_string(attempt) + " of " +
                   std::to_string(retry.attempts) + ": " + common::describe_error(error));
      if (!retry.pause(attempt, stop)) throw StorageStopped("stopped");
    }
  }
}

}  // namespace zepra::uploader::storage
