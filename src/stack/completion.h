#pragma once
// A type-erased, once-only completion handler for the stack's asynchronous operations: it keeps the caller's
// executor busy while the operation is pending and always completes through a post to that executor, never
// inside the stack's own processing. Internal to the stack; its public operations use it through
// async_initiate.
//
// Once only: calling it moves the handler out. The stack calls it on its own strand alone, both when the
// operation ends and when a cancellation (forwarded to the strand with the operation's generation) arrives,
// and only while it still holds it for that operation, so a late cancellation finds nothing and does
// nothing. The caller's cancellation slot is filled by the initiating code on the caller's executor before
// the operation starts; the awaiting coroutine clears it there when it resumes.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <concepts>
#include <functional>
#include <system_error>
#include <type_traits>
#include <utility>

namespace brindlemoor::stack::detail {

template <typename... Args>
class Completion {
 public:
  Completion() = default;

  // The constraint keeps copies and moves of a Completion away from this constructor (the check below does
  // not read requires-clauses).
  template <typename Handler>
    requires(!std::same_as<std::remove_cvref_t<Handler>, Completion>)
  explicit Completion(Handler&& handler)  // NOLINT(bugprone-forwarding-reference-overload)
      : slot_(asio::get_associated_cancellation_slot(handler)) {
    auto work =
        asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    fn_ = [h = std::forward<Handler>(handler), work = std::move(work)](Args... args) mutable {
      asio::post(work, [h = std::move(h), ... args = std::move(args)]() mutable {
        std::move(h)(std::move(args)...);
      });
    };
  }

  explicit operator bool() const { return static_cast<bool>(fn_); }
  // The caller's cancellation slot, to be connected before the operation starts.
  asio::cancellation_slot slot() const { return slot_; }

  void operator()(Args... args) {
    auto fn = std::move(fn_);
    fn_ = nullptr;
    fn(std::move(args)...);
  }

 private:
  std::move_only_function<void(Args...)> fn_;
  asio::cancellation_slot slot_;
};

}  // namespace brindlemoor::stack::detail
