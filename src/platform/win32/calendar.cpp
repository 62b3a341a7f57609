#include "platform/calendar.hpp"

namespace zepra::platform {

std::tm utc_calendar(std::time_t t) noexcept {
  std::tm fields{};
  if (::gmtime_s(&fields, &t) != 0) return std::tm{};
  return fields;
}

std::tm local_calendar(std::time_t t) noexcept {
  std::tm fields{};
  if (::localtime_s(&fields, &t) != 0) return std::tm{};
  return fields;
}

}  // namespace zepra::platform
