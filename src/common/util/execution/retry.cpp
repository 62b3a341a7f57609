#include "common/util/execution/retry.hpp"

#include <random>
#include <thread>

namespace zepra::common {

const RetryTiming& default_retry_timing() {
  static const RetryTiming timing{
      .sleep =
          [](double seconds) {
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
          },
      .uniform =
          [] {
            // One generator per thread: the executor runs on several threads.
            thread_local std::mt19937_64 generator{std::random_device{}()};
            return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
          },
  };
  return timing;
}

}  // namespace zepra::common
