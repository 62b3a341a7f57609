#include "common/util/utc_clock.hpp"

#include <cmath>
#include <ctime>
#include <string>

#include "common/util/error.hpp"
#include "platform/calendar.hpp"

namespace zepra::common {
namespace {

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59.999999Z in microseconds since the epoch.
constexpr double kMinMicros = -62135596800.0 * 1e6;
constexpr double kMaxMicros = 253402300799999999.0;

}  // namespace

UtcInstant utc_now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

UtcInstant read_clock(const UtcClock& clock) { return clock ? clock() : utc_now(); }

UtcInstant instant_from_unix_seconds(double seconds) {
  // NaN compares false with both bounds below, so without this test it would reach the integer
  // cast, which is undefined for it.
  if (!std::isfinite(seconds)) {
    throw ValueError("Invalid Unix time: " + std::to_string(seconds));
  }
  // nearbyint honours the default rounding mode, round-half-to-even.
  const double micros = std::nearbyint(seconds * 1e6);
  // The range is tested while the value is still a double, because casting one too large for long
  // long is undefined.
  if (micros < kMinMicros || micros > kMaxMicros) {
    throw ValueError("Unix time out of range: " + std::to_string(seconds));
  }
  return UtcInstant(std::chrono::microseconds(static_cast<long long>(micros)));
}

std::string local_file_time_stamp() {
  const std::tm local = platform::local_calendar(
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d_%H-%M-%S", &local);
  return buffer;
}

}  // namespace zepra::common
