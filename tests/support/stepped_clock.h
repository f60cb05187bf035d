#pragma once
// A time source for the stack that a test steps: the stack's timers (retransmission, delayed ACK, TIME-WAIT,
// keepalive, time-outs) fire when the test moves the clock past them, at once and without waiting.

#include <asio/post.hpp>
#include <chrono>
#include <functional>
#include <optional>

#include "stack/time_source.h"

namespace brindlemoor::stack::testing {

class SteppedClock final : public TimeSource {
 public:
  Clock::time_point now() const override { return now_; }
  void start(const asio::any_io_executor& executor, std::function<void()> wake) override {
    executor_ = executor;
    wake_ = std::move(wake);
  }
  void wake_at(Clock::time_point at) override { wake_at_ = at; }
  // The stack stopped: its strand is let go too, since a test's clock may outlive the context it belongs to.
  void cancel() override {
    wake_at_.reset();
    executor_ = {};
    wake_ = nullptr;
  }

  // Moves the time on; when a deadline the stack asked for has come, its wake is posted to the stack's strand
  // (the caller then runs the executor).
  void advance(Clock::duration by) {
    now_ += by;
    if (wake_at_ && *wake_at_ <= now_) {
      wake_at_.reset();
      asio::post(executor_, wake_);
    }
  }

 private:
  Clock::time_point now_ = Clock::time_point{} + std::chrono::hours(1);
  std::optional<Clock::time_point> wake_at_;
  asio::any_io_executor executor_;
  std::function<void()> wake_;
};

}  // namespace brindlemoor::stack::testing
