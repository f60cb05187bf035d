#pragma once
// Where the stack takes its time from, and how it is woken for its next deadline. The program runs on the
// steady clock with an asio timer (the default); a test gives a clock that it steps, so that retransmissions,
// delayed acknowledgements, TIME-WAIT and the time-outs run at once, without waiting.

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace brindlemoor::stack {

class TimeSource {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~TimeSource() = default;

  virtual Clock::time_point now() const = 0;
  // Called once by the stack before it asks for any wake: `wake` is to run on `executor` (the stack's strand)
  // each time a deadline asked for with wake_at() is reached.
  virtual void start(const asio::any_io_executor& executor, std::function<void()> wake) = 0;
  // One wake once now() has reached `at`, in place of any asked for before.
  virtual void wake_at(Clock::time_point at) = 0;
  // No more wakes: the stack stopped.
  virtual void cancel() = 0;
};

// The steady clock, with wakes from an asio timer on the stack's executor.
std::shared_ptr<TimeSource> steady_time();

}  // namespace brindlemoor::stack
