/*
 * Splits a time_t into calendar fields, in UTC by plain date arithmetic and in local time through
 * the C runtime.
 */
#include "platform/calendar.hpp"

#include <chrono>

namespace zepra::platform {

std::tm utc_calendar(std::time_t t) noexcept {
  // From the count of days, not with gmtime_s, which refuses times before
  // 1970 (negative ones).
  using namespace std::chrono;
  const sys_seconds time{seconds(t)};
  // Rounds down, also below zero, so the rest of the day is never negative: -1 gives day -1 and
  // 86399 seconds, which is 23:59:59 on 31 December 1969.
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss<seconds> clock{time - day};
  std::tm fields{};
  fields.tm_year = static_cast<int>(date.year()) - 1900;
  fields.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  fields.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  fields.tm_hour = static_cast<int>(clock.hours().count());
  fields.tm_min = static_cast<int>(clock.minutes().count());
  fields.tm_sec = static_cast<int>(clock.seconds().count());
  fields.tm_wday = static_cast<int>(weekday(day).c_encoding());
  fields.tm_yday = static_cast<int>((day - sys_days(date.year() / January / 1)).count());
  return fields;
}

std::tm local_calendar(std::time_t t) noexcept {
  std::tm fields{};
  // A failure gives all fields zero, and a tm_mday of 0 is no real day.
  if (::localtime_s(&fields, &t) != 0) return std::tm{};
  return fields;
}

}  // namespace zepra::platform
