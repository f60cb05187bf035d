#pragma once
// A one-permit notification: notify_one() wakes one waiter, or leaves a permit for the next one when nobody
// waits.

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <system_error>

#include "rt/wait_queue.h"

namespace brindlemoor::rt {

class Notify {
 public:
  void notify_one() {
    std::lock_guard lock(queue_.mutex());
    permit_ = true;
    queue_.notify();
  }

  asio::awaitable<void> notified() {
    co_await queue_.wait([this] { return take_permit(); });
  }

  // The wait in completion-handler form: void(std::error_code), operation_aborted when cancelled.
  template <class Token>
  auto async_notified(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [this](auto handler) { queue_.async_wait([this] { return take_permit(); }, std::move(handler)); },
        token);
  }

 private:
  // Under the queue's mutex.
  bool take_permit() {
    if (!permit_) return false;
    permit_ = false;
    return true;
  }

  WaitQueue queue_;
  bool permit_ = false;
};

}  // namespace brindlemoor::rt
