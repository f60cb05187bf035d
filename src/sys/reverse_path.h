#pragma once
// Loose reverse-path filtering while the capture routes are in place. The capture routes make the adapter the
// way back to every address, so a strict filter would drop the replies that arrive on a link for the
// program's own pinned sockets. While the engine is on, the kernel's "all" value is 2 (loose), which the
// kernel combines with each interface's own value by taking the larger, so every link is loose, also one that
// appears later. The old value is written to a state record before it is changed, so that a start after a
// crash puts it back.

#include <memory>

#include "rt/error.h"
#include "sys/system_paths.h"

namespace brindlemoor::sys {

// Puts the old value back when dropped (or at `restore`). Empty when nothing was changed.
class ReversePathGuard {
 public:
  struct State;

  ReversePathGuard();
  explicit ReversePathGuard(std::unique_ptr<State> state);
  ReversePathGuard(ReversePathGuard&&) noexcept;
  ReversePathGuard& operator=(ReversePathGuard&&) noexcept;
  ~ReversePathGuard();

  bool changed() const { return state_ != nullptr; }
  // Puts the old value back and removes the state record; failures are logged as warnings.
  void restore();

 private:
  std::unique_ptr<State> state_;
};

// Loosens reverse-path filtering in the network namespace of the calling thread; the guard's later writes go
// to that same namespace whichever thread makes them.
Result<ReversePathGuard> loosen_reverse_path(const SystemPaths& paths);

// Puts back what the state record of a run that ended without stopping holds; logs once when it did
// something.
void remove_stale_reverse_path(const SystemPaths& paths);

}  // namespace brindlemoor::sys
