// The stack's timers: every connection and flow keeps its one deadline in the timer queue, and one asio timer
// on the core's strand wakes the core for the earliest of them.

#include "stack/core.h"

namespace brindlemoor::stack::detail {

void Core::schedule(const std::shared_ptr<Timed>& timed) {
  if (stopped_) return;
  auto next = timed->next_deadline();
  timers_.set(timed, next);
  if (next && *next < timer_at_) arm_timer();
}

void Core::arm_timer() {
  auto earliest = timers_.earliest();
  if (!earliest) return;
  timer_at_ = *earliest;
  timer_.expires_at(timer_at_);
  timer_.async_wait([self = shared_from_this()](std::error_code ec) {
    if (ec || self->stopped_) return;
    self->timer_at_ = Clock::time_point::max();
    self->run_timers();
  });
}

void Core::run_timers() {
  auto now = Clock::now();
  while (!stopped_) {
    std::shared_ptr<Timed> due = timers_.take_due(now);
    if (!due) break;
    due->on_timer(now);
    schedule(due);
  }
  // The timer is armed for the earliest deadline; a later one only needs it when it is not armed at all.
  if (auto earliest = timers_.earliest(); earliest && *earliest < timer_at_) arm_timer();
}

}  // namespace brindlemoor::stack::detail
