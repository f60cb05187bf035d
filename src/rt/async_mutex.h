/*
 * An awaitable mutex. lock suspends the calling coroutine in a WaitQueue until take succeeds, and
 * try_lock tries once under the queue's mutex. The returned Guard calls unlock when it is
 * destroyed or assigned over. unlock clears locked_ under the queue's mutex and then notifies the
 * queue, so a parked waiter can retry take.
 */
#pragma once
// A mutex that can be held across suspension points: waiters park instead of blocking a thread, in arrival
// order.

#include <asio/awaitable.hpp>
#include <optional>
#include <utility>

#include "rt/wait_queue.h"

namespace brindlemoor::rt {

class AsyncMutex {
 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    // A moved-from guard holds null, so its destructor unlocks nothing.
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }

   private:
    void release() {
      if (mutex_) std::exchange(mutex_, nullptr)->unlock();
    }
    AsyncMutex* mutex_;
  };

  asio::awaitable<Guard> lock() {
    co_await queue_.wait([this] { return take(); });
    co_return Guard(this);
  }

  std::optional<Guard> try_lock() {
    std::lock_guard lock(queue_.mutex());
    if (!take()) return std::nullopt;
    return Guard(this);
  }

 private:
  bool take() {
    if (locked_) return false;
    locked_ = true;
    return true;
  }
  void unlock() {
    std::lock_guard lock(queue_.mutex());
    locked_ = false;
    queue_.notify();
  }

  WaitQueue queue_;
  bool locked_ = false;
};

}  // namespace brindlemoor::rt
