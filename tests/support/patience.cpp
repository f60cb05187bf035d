/*
 * Provides waits whose time bounds stretch with the machine's load. busyness reads the one-minute
 * load average and the online core count, stretch turns them into a factor, and patient and
 * wait_for scale bounds by it. wait_for polls a condition with doubling sleeps and, on timeout,
 * reports the bound, the stretch, the load and the caller's last seen value. holds_throughout
 * instead checks that a condition stays true for a whole span.
 */
#include "support/patience.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace brindlemoor::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

std::string busyness_text(const Busyness& b) {
  return fmt::format("load {:.1f} on {} cores", b.load, b.cores);
}

std::string seen_text(const Seen& seen) {
  if (!seen) return "";
  const std::string text = seen();
  return text.empty() ? "" : "; seen last: " + text;
}

}  // namespace

double Busyness::stretch() const {
  // Load per core, clamped to [1, max_stretch]: load 8.0 on 2 cores gives 4 if max_stretch allows
  // it. A core count of 0 is treated as 1, so it never divides by zero.
  return std::clamp(load / std::max(cores, 1), 1.0, max_stretch);
}

Busyness busyness() {
  Busyness now;
  double averages[1] = {0};
  // If getloadavg fails, load keeps its default.
  if (::getloadavg(averages, 1) == 1) now.load = averages[0];
  now.cores = std::max(1, static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)));
  return now;
}

std::chrono::milliseconds patient(std::chrono::milliseconds bound) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(bound * busyness().stretch());
}

std::string seconds_text(std::chrono::milliseconds span) {
  return fmt::format("{:.1f} s", static_cast<double>(span.count()) / 1000);
}

Waited wait_for(std::string_view what, const std::function<bool()>& done, std::chrono::milliseconds bound,
                const Seen& seen, std::chrono::milliseconds longest_step) {
  const auto start = Clock::now();
  // The busiest the machine was during the wait decides the bound: the load average lags behind a burst.
  Busyness busiest = busyness();
  // Polling starts at 5 ms and doubles up to longest_step: 5, 10, 20, and so on.
  std::chrono::milliseconds step(5);
  for (;;) {
    if (done()) return {true, ""};
    const Busyness now = busyness();
    if (now.stretch() > busiest.stretch()) busiest = now;
    const auto stretched = std::chrono::duration_cast<std::chrono::milliseconds>(bound * busiest.stretch());
    if (since(start) >= stretched) {
      // One last look: the step before may have slept past the moment it came.
      if (done()) return {true, ""};
      return {false, fmt::format("waited {} for {} (bound {}, stretched to {} at {}){}",
                                 seconds_text(since(start)), what, seconds_text(bound),
                                 seconds_text(stretched), busyness_text(busiest), seen_text(seen))};
    }
    // The sleep is clipped so it never passes the stretched bound.
    std::this_thread::sleep_for(std::min(step, stretched - since(start)));
    step = std::min(longest_step, step * 2);
  }
}

Waited holds_throughout(std::string_view what, const std::function<bool()>& holding,
                        std::chrono::milliseconds span, const Seen& seen) {
  const auto start = Clock::now();
  std::chrono::milliseconds step(5);
  for (;;) {
    // A single false check ends the wait as a failure; the bound is not stretched here.
    if (!holding()) {
      return {false, fmt::format("{} stopped after {} of {}{}", what, seconds_text(since(start)),
                                 seconds_text(span), seen_text(seen))};
    }
    if (since(start) >= span) return {true, ""};
    std::this_thread::sleep_for(std::min(step, span - since(start)));
    // The step doubles from 5 ms but is capped at 100 ms.
    step = std::min(std::chrono::milliseconds(100), step * 2);
  }
}

}  // namespace brindlemoor::testing
