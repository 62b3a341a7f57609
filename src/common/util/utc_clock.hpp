#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <string>

namespace zepra::common {

// An instant on the UTC wall clock, to the microsecond.
using UtcInstant = std::chrono::sys_time<std::chrono::microseconds>;

// A source of "now". Code that compares with the current time takes one, so
// that tests can fix the instant; an empty function means `utc_now`.
using UtcClock = std::function<UtcInstant()>;

// The system's wall clock read in UTC.
UtcInstant utc_now();

// Reads `clock`, or the system clock when `clock` is empty.
UtcInstant read_clock(const UtcClock& clock);

// The instant `seconds` after the Unix epoch (fractions allowed), rounded to
// the nearest microsecond (ties to even). Fails with ValueError when
// `seconds` is not finite or the instant lies outside the years 1 to 9999.
UtcInstant instant_from_unix_seconds(double seconds);

// The current local date and time as "%Y-%m-%d_%H-%M-%S", the stem of the
// process's log file names.
std::string local_file_time_stamp();

}  // namespace zepra::common
