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
//
// Size: an empty Completion is one pointer, since every idle connection holds some. A pending one is one
// allocation holding the handler and its work guard; the guard of a handler bound to a plain io_context
// (type-erased or not) keeps only that context's executor, the size of a pointer.

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/associator.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/require.hpp>
#include <concepts>
#include <memory>
#include <system_error>
#include <type_traits>
#include <typeinfo>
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
      : op_(make_op(std::forward<Handler>(handler))) {}

  explicit operator bool() const { return op_ != nullptr; }
  // The caller's cancellation slot, to be connected before the operation starts.
  asio::cancellation_slot slot() const { return op_ ? op_->slot() : asio::cancellation_slot(); }

  void operator()(Args... args) {
    const std::unique_ptr<Op> op = std::move(op_);
    op->post(std::move(args)...);
  }

 private:
  struct Op {
    Op() = default;
    Op(const Op&) = delete;
    Op& operator=(const Op&) = delete;
    virtual ~Op() = default;
    // Read from the handler when asked rather than kept: the op is only the handler and its work guard.
    virtual asio::cancellation_slot slot() const = 0;
    // Hands the handler and `args` to the handler's executor; the op is left empty.
    virtual void post(Args... args) = 0;
  };

  template <typename Handler, typename Work>
  struct OpFor final : Op {
    template <typename H>
    OpFor(H&& h, Work w) : handler(std::forward<H>(h)), work(std::move(w)) {}
    asio::cancellation_slot slot() const override { return asio::get_associated_cancellation_slot(handler); }
    // The work guard stays until the op goes, after the post.
    void post(Args... args) override {
      asio::post(work, [h = std::move(handler), ... args = std::move(args)]() mutable {
        std::move(h)(std::move(args)...);
      });
    }
    Handler handler;
    Work work;
  };

  template <typename Handler>
  static std::unique_ptr<Op> make_op(Handler&& handler) {
    using H = std::decay_t<Handler>;
    auto executor = asio::get_associated_executor(handler);
    if constexpr (std::same_as<decltype(executor), asio::any_io_executor>) {
      // Asio 1.22's target() does not check the type it is asked for: compare the type first.
      if (executor.target_type() == typeid(asio::io_context::executor_type)) {
        auto work = asio::require(*executor.template target<asio::io_context::executor_type>(),
                                  asio::execution::outstanding_work.tracked);
        return std::make_unique<OpFor<H, decltype(work)>>(std::forward<Handler>(handler), std::move(work));
      }
    }
    auto work = asio::prefer(std::move(executor), asio::execution::outstanding_work.tracked);
    return std::make_unique<OpFor<H, decltype(work)>>(std::forward<Handler>(handler), std::move(work));
  }

  std::unique_ptr<Op> op_;
};

// A handler of signature void(std::error_code) given where the stack completes with (error, bytes): it drops
// the count and keeps every association (executor, cancellation slot, allocator) of the handler it wraps.
template <typename Handler>
struct WithoutCount {
  Handler handler;
  void operator()(std::error_code ec, std::size_t /*bytes*/) { std::move(handler)(ec); }
};

}  // namespace brindlemoor::stack::detail

namespace asio {

template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct associator<Associator, brindlemoor::stack::detail::WithoutCount<Handler>, DefaultCandidate> {
  using type = typename Associator<Handler, DefaultCandidate>::type;  // NOLINT(readability-identifier-naming)
  static type get(const brindlemoor::stack::detail::WithoutCount<Handler>& h,
                  const DefaultCandidate& c = DefaultCandidate()) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};

}  // namespace asio
