#pragma once
// Spawned tasks with join and abort handles. Each task runs on its own strand so that an abort (a terminal
// cancellation emitted on that strand) never races the coroutine: the coroutine ends at its next suspension
// point and its RAII guards run. Dropping a Task detaches it. On a context that one thread runs, that thread
// is the strand already and the task gets none of its own (rt/one_thread.h).
//
// The strand is also what keeps cancellation handlers sound: the operation the coroutine awaits installs its
// handler in the coroutine's cancellation slot, and Asio 1.22 runs it on the thread that emits the signal and
// frees it on the thread that resumes the coroutine. Both must be this strand, so abort() posts its signal
// here, and a select inside the task starts its branches on the same strand (see rt/runtime.h).

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "log/log.h"
#include "rt/error.h"
#include "rt/one_thread.h"
#include "rt/wait_queue.h"

namespace brindlemoor::rt {

namespace detail {

template <class T>
struct TaskState {
  using Outcome = Result<T>;

  explicit TaskState(asio::any_io_executor s) : strand(std::move(s)) {}

  void finish(Outcome outcome) {
    std::lock_guard lock(queue.mutex());
    result.emplace(std::move(outcome));
    finished.store(true, std::memory_order_release);
    queue.notify();
  }

  asio::any_io_executor strand;      // runs the task's handlers one at a time (see serial_executor)
  asio::cancellation_signal signal;  // touched only on `strand`
  std::atomic<bool> abort_requested{false};
  std::atomic<bool> finished{false};
  WaitQueue queue;
  std::optional<Outcome> result;
};

Error error_of_exception(std::exception_ptr e);

}  // namespace detail

template <class T = void>
class Task {
 public:
  Task() = default;
  explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  bool valid() const { return state_ != nullptr; }

  // Asks the task to end at its next suspension point. Harmless when it has finished already.
  void abort() const {
    if (!state_) return;
    state_->abort_requested.store(true, std::memory_order_release);
    asio::post(state_->strand, [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
  }

  bool is_finished() const { return state_ && state_->finished.load(std::memory_order_acquire); }

  // Waits for the task to end: its value, ErrorKind::cancelled when it was aborted, or the error that ended
  // it. The value is moved out: join once.
  asio::awaitable<Result<T>> join() const {
    auto state = state_;
    co_await state->queue.wait([&state] { return state->result.has_value(); });
    std::lock_guard lock(state->queue.mutex());
    co_return std::move(*state->result);
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `make()` (a callable returning asio::awaitable<T>, kept alive for the coroutine's whole life) on its
// own strand of `executor` (on `executor` itself when one thread runs it).
template <class F, class T = typename std::invoke_result_t<F>::value_type>
Task<T> spawn(const asio::any_io_executor& executor, F make) {
  auto state = std::make_shared<detail::TaskState<T>>(serial_executor(executor));
  if constexpr (std::is_void_v<T>) {
    auto body = [state, make = std::move(make)]() mutable -> asio::awaitable<void> {
      // Held by this frame, so that what it captured is gone before the completion reports the end.
      F run = std::move(make);
      if (state->abort_requested.load(std::memory_order_acquire)) {
        throw std::system_error(asio::error::operation_aborted);
      }
      co_await run();
    };
    asio::co_spawn(state->strand, std::move(body),
                   asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
                     if (e)
                       state->finish(std::unexpected(detail::error_of_exception(e)));
                     else
                       state->finish({});
                   }));
  } else {
    // Asio hands a default-made value to the completion when the coroutine throws; an optional lets tasks
    // return types that have no default (sockets, Results).
    auto body = [state, make = std::move(make)]() mutable -> asio::awaitable<std::optional<T>> {
      F run = std::move(make);  // as above
      if (state->abort_requested.load(std::memory_order_acquire)) {
        throw std::system_error(asio::error::operation_aborted);
      }
      co_return std::optional<T>(co_await run());
    };
    asio::co_spawn(state->strand, std::move(body),
                   asio::bind_cancellation_slot(
                       state->signal.slot(), [state](std::exception_ptr e, std::optional<T> value) {
                         if (e)
                           state->finish(std::unexpected(detail::error_of_exception(e)));
                         else
                           state->finish(std::move(*value));
                       }));
  }
  return Task<T>(std::move(state));
}

// Starts an already made coroutine. Its arguments must not refer to anything shorter-lived than the task.
template <class T>
Task<T> spawn(const asio::any_io_executor& executor, asio::awaitable<T> operation) {
  return spawn(executor, [operation = std::move(operation)]() mutable { return std::move(operation); });
}

}  // namespace brindlemoor::rt
