#pragma once

#include <ctime>

namespace zepra::platform {

// The calendar fields of `t` in UTC and in the local time zone, thread-safe
// (gmtime_r/localtime_r on POSIX, gmtime_s/localtime_s on Windows). A time
// the C library cannot convert gives all fields zero.
std::tm utc_calendar(std::time_t t) noexcept;
std::tm local_calendar(std::time_t t) noexcept;

}  // namespace zepra::platform
