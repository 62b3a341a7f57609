#pragma once

#include <ctime>

namespace zepra::platform {

// The calendar fields of `t` in UTC and in the local time zone, thread-safe
// (gmtime_r/localtime_r on POSIX; on Windows from the day count, since
// gmtime_s refuses times before 1970, and localtime_s). A time
// the C library cannot convert gives all fields zero.
std::tm utc_calendar(std::time_t t) noexcept;
std::tm local_calendar(std::time_t t) noexcept;

}  // namespace zepra::platform
