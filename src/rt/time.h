#pragma once
// Timers: sleep, a periodic interval, and a time limit around any awaitable.

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <type_traits>
#include <utility>
#include <variant>

#include "rt/error.h"

namespace brindlemoor::rt {

using Clock = std::chrono::steady_clock;

asio::awaitable<void> sleep(Clock::duration duration);

// Ticks every `period`; the first tick is immediate and ticks missed while the owner was busy fire back to
// back.
class Interval {
 public:
  Interval(const asio::any_io_executor& executor, Clock::duration period);
  asio::awaitable<void> tick();
  // Starts the schedule again from now (the next tick is immediate).
  void reset();

 private:
  asio::steady_timer timer_;
  Clock::duration period_;
  Clock::time_point next_;
  bool started_ = false;
};

// Runs `operation` under a time limit: its result, or ErrorKind::timed_out after `limit`, in which case the
// operation is cancelled. An operation that ends with an error of its own reports it through its value type.
template <class T>
asio::awaitable<Result<T>> timeout(Clock::duration limit, asio::awaitable<T> operation) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(operation) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return fail(ErrorKind::timed_out, "deadline has elapsed");
  if constexpr (std::is_void_v<T>) {
    co_return Result<T>{};
  } else {
    co_return std::move(std::get<0>(outcome));
  }
}

}  // namespace brindlemoor::rt
