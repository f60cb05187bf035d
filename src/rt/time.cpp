/*
 * Implements sleep on a fresh timer of the calling coroutine's executor, and Interval's schedule
 * of deadlines one period apart.
 */
#include "rt/time.h"

namespace brindlemoor::rt {

asio::awaitable<void> sleep(Clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

Interval::Interval(const asio::any_io_executor& executor, Clock::duration period)
    : timer_(executor), period_(period) {}

asio::awaitable<void> Interval::tick() {
  if (!started_) {
    started_ = true;
    next_ = Clock::now() + period_;
    co_return;
  }
  timer_.expires_at(next_);
  co_await timer_.async_wait(asio::use_awaitable);
  // Advancing from the deadline rather than from now lets missed ticks fire back to back.
  next_ += period_;
}

void Interval::reset() {
  started_ = false;
}

}  // namespace brindlemoor::rt
