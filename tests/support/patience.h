#pragma once
// Waiting in tests that share their machine with other work. A bound says how long a working program may
// take on an idle machine, with room to spare; while the machine has more runnable work than cores, every
// bound is stretched by that ratio (the load average over the cores, capped), so that a busy machine never
// fails a test, while a program that never does its part still fails, within the stretched bound. A wait that
// runs out says what it waited for, for how long, how busy the machine was, and what it saw last.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace brindlemoor::testing {

// The largest stretch: a bound of a minute never grows past eight. Beyond that the machine is too busy for
// any bound to mean something, and the test's own time limit (ctest's) comes first anyway.
inline constexpr double max_stretch = 8.0;

// How busy the machine is now: the load average of the last minute and the cores online.
struct Busyness {
  double load = 0;
  int cores = 1;
  // load / cores, at least 1 and at most max_stretch.
  double stretch() const;
};
Busyness busyness();

// `bound` stretched by how busy the machine is now.
std::chrono::milliseconds patient(std::chrono::milliseconds bound);

// The end of a wait: whether the condition held, and when it did not, the report of the wait.
struct Waited {
  bool held = false;
  std::string report;
  explicit operator bool() const { return held; }
};

// What a wait saw last, for its report ("" says nothing).
using Seen = std::function<std::string()>;

// Looks at `done` until it holds or `bound`, stretched by how busy the machine is while it waits, has passed.
// The looks come often at first and then every `longest_step` at most (the X server and the programs
// announce nothing to the test; a look may start a tool, which costs a busy machine more). `what` names the
// condition ("the panel reserves its space") and `seen` tells what was there instead.
Waited wait_for(std::string_view what, const std::function<bool()>& done, std::chrono::milliseconds bound,
                const Seen& seen = {},
                std::chrono::milliseconds longest_step = std::chrono::milliseconds(100));

// The opposite: `holding` keeps holding for the whole of `span`, which is not stretched (a busy machine only
// makes such a check weaker, never fail by chance). The report says when it stopped and what was seen then.
Waited holds_throughout(std::string_view what, const std::function<bool()>& holding,
                        std::chrono::milliseconds span, const Seen& seen = {});

// A whole number of milliseconds as seconds with one decimal ("12.3 s"), for reports.
std::string seconds_text(std::chrono::milliseconds span);

}  // namespace brindlemoor::testing
