#pragma once
// A one-permit notification: notify_one() wakes one waiter, or leaves a permit for the next one when nobody
// waits.

#include <asio/awaitable.hpp>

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
    co_await queue_.wait([this] {
      if (!permit_) return false;
      permit_ = false;
      return true;
    });
  }

 private:
  WaitQueue queue_;
  bool permit_ = false;
};

}  // namespace brindlemoor::rt
