// The stack's timers: every connection and flow keeps its one deadline in the timer queue, and the time
// source wakes the stack on its strand for the earliest of them.

#include <asio/steady_timer.hpp>
#include <optional>

#include "stack/running_stack.h"

namespace brindlemoor::stack {
namespace {

class SteadyTime final : public TimeSource {
 public:
  Clock::time_point now() const override { return Clock::now(); }
  void start(const asio::any_io_executor& executor, std::function<void()> wake) override {
    timer_.emplace(executor);
    wake_ = std::move(wake);
  }
  void wake_at(Clock::time_point at) override {
    timer_->expires_at(at);
    // A wait replaced or cancelled completes with an error and touches nothing: the timer may be gone.
    timer_->async_wait([this](std::error_code ec) {
      if (!ec) wake_();
    });
  }
  void cancel() override {
    if (timer_) timer_->cancel();
  }

 private:
  std::optional<asio::steady_timer> timer_;
  std::function<void()> wake_;
};

}  // namespace

std::shared_ptr<TimeSource> steady_time() {
  return std::make_shared<SteadyTime>();
}

namespace detail {
namespace {

// How long the chunk pool stays idle before the chunks it keeps go back to the heap: long enough that a
// transfer whose queues drain between bursts keeps its chunks, short enough that an idle stack holds none.
constexpr Clock::duration chunk_release_delay = std::chrono::seconds(1);

}  // namespace

void RunningStack::start_timers() {
  time_->start(strand_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->stopped_) return;
    self->timer_at_ = Clock::time_point::max();
    self->run_timers();
  });
}

void RunningStack::schedule(const std::shared_ptr<Timed>& timed) {
  if (stopped_) return;
  auto next = timed->next_deadline();
  timers_.set(timed, next);
  if (next && *next < timer_at_) arm_timer();
}

void RunningStack::chunks_went_idle() {
  if (stopped_) return;
  chunks_idle_since_ = time_->now();
  if (chunks_release_at_) return;
  chunks_release_at_ = chunks_idle_since_ + chunk_release_delay;
  if (*chunks_release_at_ < timer_at_) arm_timer();
}

void RunningStack::release_idle_chunks(Clock::time_point now) {
  if (!chunks_release_at_ || *chunks_release_at_ > now) return;
  chunks_release_at_.reset();
  if (!chunks_.idle()) return;  // busy again: the next time it goes idle counts anew
  if (const auto due = chunks_idle_since_ + chunk_release_delay; due > now) {
    chunks_release_at_ = due;  // idle again only lately
    return;
  }
  chunks_.release_kept();
}

std::optional<Clock::time_point> RunningStack::earliest_deadline() const {
  auto earliest = timers_.earliest();
  if (chunks_release_at_ && (!earliest || *chunks_release_at_ < *earliest)) earliest = chunks_release_at_;
  return earliest;
}

void RunningStack::arm_timer() {
  auto earliest = earliest_deadline();
  if (!earliest) return;
  timer_at_ = *earliest;
  time_->wake_at(timer_at_);
}

void RunningStack::run_timers() {
  auto now = time_->now();
  release_idle_chunks(now);
  while (!stopped_) {
    std::shared_ptr<Timed> due = timers_.take_due(now);
    if (!due) break;
    due->on_timer(now);
    schedule(due);
  }
  // The wake is asked for the earliest deadline; a later one only needs one when none is asked for at all.
  if (auto earliest = earliest_deadline(); earliest && *earliest < timer_at_) arm_timer();
}

}  // namespace detail
}  // namespace brindlemoor::stack
