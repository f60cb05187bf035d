#pragma once
// The local calendar date as the operating system's time zone gives it.

#include <array>
#include <chrono>
#include <cstdint>

namespace brindlemoor::sys {

// Year, month (1 to 12) and day of month of `when` in local time; all zero when the system cannot tell.
std::array<std::uint16_t, 3> local_date(std::chrono::system_clock::time_point when);

inline std::array<std::uint16_t, 3> local_today() {
  return local_date(std::chrono::system_clock::now());
}

}  // namespace brindlemoor::sys
