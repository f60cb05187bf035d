/*
 * Turns a time point into the year, the month (1 to 12) and the day of the month, in the local
 * time zone.
 */
#include "sys/clock.h"

#include <time.h>

namespace brindlemoor::sys {

std::array<std::uint16_t, 3> local_date(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  struct tm parts{};
  // All three are zero when the time can't be converted.
  if (::localtime_r(&seconds, &parts) == nullptr) return {};
  return {static_cast<std::uint16_t>(parts.tm_year + 1900), static_cast<std::uint16_t>(parts.tm_mon + 1),
          static_cast<std::uint16_t>(parts.tm_mday)};
}

}  // namespace brindlemoor::sys
