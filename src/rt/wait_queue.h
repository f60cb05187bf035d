#pragma once
// The parking place under every awaitable primitive of this runtime (notification, watch channel, async
// mutex, task join, blocking-job result). A waiter parks with a predicate that is evaluated under the owner's
// mutex: at once when it parks, and again on every notify(), in arrival order. A satisfied predicate
// completes its waiter; per-operation cancellation (an aborted task, a lost race) removes the waiter and
// completes it with operation_aborted, so aborts work while suspended here.
//
// A waiter completes exactly once: notify() and the cancellation handler race for it, and each completes it
// only after finding and erasing it under the mutex, so the loser finds nothing. The handler itself is posted
// to its own executor (the waiting coroutine's strand), never run under the mutex or on the notifier's
// thread. The cancellation handler is installed, run and cleared on that strand only (see rt/runtime.h).

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

namespace brindlemoor::rt {

class WaitQueue {
 public:
  WaitQueue() : core_(std::make_shared<Core>()) {}
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  // The mutex that guards the owner's state and this queue. Predicates run while it is held.
  std::mutex& mutex() const { return core_->mutex; }

  // Parks until `pred()` returns true. `pred` runs under mutex(); the caller must not hold it.
  // Throws asio's operation_aborted system_error when the awaiting operation is cancelled.
  template <class Pred>
  asio::awaitable<void> wait(Pred pred) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
        [this, &pred](auto handler) {
          this->park(std::move(handler), std::function<bool()>(std::ref(pred)));
        },
        asio::use_awaitable);
  }

  // Re-evaluates every parked predicate in arrival order. The caller must hold mutex().
  void notify() {
    for (auto it = core_->waiters.begin(); it != core_->waiters.end();) {
      if (it->second.pred()) {
        complete(std::move(it->second), {});
        it = core_->waiters.erase(it);
      } else {
        ++it;
      }
    }
  }

  bool has_waiters() const { return !core_->waiters.empty(); }

 private:
  struct Waiter {
    std::function<bool()> pred;
    std::move_only_function<void(std::error_code)> resume;
  };
  struct Core {
    std::mutex mutex;
    std::map<std::uint64_t, Waiter> waiters;  // ordered by arrival
    std::uint64_t next_id = 0;
  };

  static void complete(Waiter&& waiter, std::error_code ec) { waiter.resume(ec); }

  template <class Handler>
  void park(Handler handler, std::function<bool()> pred) {
    auto executor = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    // Completion always goes through the handler's executor, never inline under our mutex; the work guard
    // keeps the event loop alive while the waiter is parked.
    auto resume = [handler = std::move(handler), work = asio::make_work_guard(executor),
                   slot](std::error_code ec) mutable {
      auto ex = work.get_executor();
      asio::post(ex, [handler = std::move(handler), work = std::move(work), slot, ec]() mutable {
        // After a cancellation the slot's handler is the one that brought us here; it is left to be replaced.
        if (!ec && slot.is_connected()) slot.clear();
        handler(ec);
      });
    };

    std::lock_guard lock(core_->mutex);
    if (pred()) {
      resume(std::error_code{});
      return;
    }
    const std::uint64_t id = core_->next_id++;
    core_->waiters.emplace(id, Waiter{std::move(pred), std::move(resume)});
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Core>(core_), id](asio::cancellation_type) {
        auto core = weak.lock();
        if (!core) return;
        std::lock_guard lock(core->mutex);
        auto it = core->waiters.find(id);
        if (it == core->waiters.end()) return;
        complete(std::move(it->second), asio::error::operation_aborted);
        core->waiters.erase(it);
      });
    }
  }

  std::shared_ptr<Core> core_;
};

}  // namespace brindlemoor::rt
