#pragma once
// A time source for the stack that runs a fixed number of times faster than the steady clock, with real
// wakes: for tests against a real peer (a kernel's TCP, which answers at once and keeps its own time) where
// the stack's timers of minutes are to pass in seconds.

#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <optional>

#include "stack/time_source.h"

namespace brindlemoor::testing {

class FastClock final : public stack::TimeSource {
 public:
  explicit FastClock(int factor) : factor_(factor) {}

  Clock::time_point now() const override { return origin_ + (Clock::now() - origin_) * factor_; }
  void start(const asio::any_io_executor& executor, std::function<void()> wake) override {
    timer_.emplace(executor);
    wake_ = std::move(wake);
  }
  void wake_at(Clock::time_point at) override {
    // The real instant at which now() reaches `at`, rounded up.
    const Clock::duration ahead = at > origin_ ? std::min(at - origin_, far) : Clock::duration::zero();
    timer_->expires_at(origin_ + (ahead + Clock::duration(factor_ - 1)) / factor_);
    timer_->async_wait([this](std::error_code ec) {
      if (!ec) wake_();
    });
  }
  void cancel() override {
    if (timer_) timer_->cancel();
  }

 private:
  static constexpr Clock::duration far = std::chrono::hours(24 * 365);
  int factor_;
  Clock::time_point origin_ = Clock::now();
  std::optional<asio::steady_timer> timer_;
  std::function<void()> wake_;
};

}  // namespace brindlemoor::testing
