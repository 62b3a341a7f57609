#include "uploader/util/storage/storage_retry.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>

namespace zepra::uploader::storage {

const StorageRetryTiming& default_storage_retry_timing() {
  static const StorageRetryTiming timing{
      .sleep =
          [](double seconds, const std::stop_token& stop) {
            // Nothing notifies the variable: the wait ends with the time or
            // with the stop request, which wakes it.
            std::mutex mutex;
            std::condition_variable_any wake;
            std::unique_lock lock(mutex);
            wake.wait_for(lock, stop, std::chrono::duration<double>(seconds), [] { return false; });
          },
      .uniform =
          [] {
            // One generator per thread: the transfers retry on several threads.
            thread_local std::mt19937_64 generator{std::random_device{}()};
            return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
          },
  };
  return timing;
}

double StorageRetry::wait_after(int attempt) const {
  const int doublings = std::clamp(attempt - 1, 0, 5);
  const double uniform =
      timing.uniform ? timing.uniform() : default_storage_retry_timing().uniform();
  return 0.5 * static_cast<double>(1 << doublings) * (0.5 + uniform);
}

bool StorageRetry::pause(int attempt, const std::stop_token& stop) const {
  if (stop.stop_requested()) return false;
  const double seconds = wait_after(attempt);
  if (timing.sleep) {
    timing.sleep(seconds, stop);
  } else {
    default_storage_retry_timing().sleep(seconds, stop);
  }
  return !stop.stop_requested();
}

}  // namespace zepra::uploader::storage
