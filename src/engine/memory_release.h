#pragma once
// When the memory of ended flows goes back to the system. The allocator keeps what freed flows held for
// reuse; after a mass close that is most of the engine's memory, so it is handed back once the closing has
// settled, while a steady trickle of flows costs nothing.

#include <algorithm>
#include <cstddef>

namespace brindlemoor::engine {

// Flows that must have ended since the last peak before their memory is given back.
inline constexpr std::size_t release_after_ended = 256;
// Looks at which a fall in open flows counts as settled even while flows still end.
inline constexpr int release_settle_looks = 5;

// Looked at periodically with the number of open flows: due once that number fell at least
// `release_after_ended` below its peak since the last release and stopped falling (or kept falling for
// `release_settle_looks` looks), so that the memory of the last flows of a mass close goes back too.
class MemoryRelease {
 public:
  bool due(std::size_t open) {
    peak_ = std::max(peak_, open);
    const bool falling = open < last_;
    last_ = open;
    if (peak_ - open < release_after_ended) {
      falling_looks_ = 0;
      return false;
    }
    if (falling && ++falling_looks_ < release_settle_looks) return false;
    peak_ = open;
    falling_looks_ = 0;
    return true;
  }

 private:
  std::size_t peak_ = 0;
  std::size_t last_ = 0;
  int falling_looks_ = 0;
};

}  // namespace brindlemoor::engine
