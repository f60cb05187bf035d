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
// allocation holding the handler, its work guard and room for its outcome; the guard of a handler bound to a
// plain io_context (type-erased or not) keeps only that context's executor, the size of a pointer.
//
// Outcomes known while the stack handles a burst of packets can instead wait in a ReadyQueue that the read
// loop runs itself once the burst is handled: on a context that one thread runs, the handler of a reader
// (a relay) then runs straight after the burst, with no trip through the scheduler, which would first poll
// the reactor once for every hop.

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
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace brindlemoor::stack::detail {

// A completion whose outcome is known and that runs when its queue runs.
class Ready {
 public:
  Ready() = default;
  Ready(const Ready&) = delete;
  Ready& operator=(const Ready&) = delete;
  virtual ~Ready() = default;
  // Calls the handler with the kept outcome, on the thread that runs the handler's context.
  virtual void run() = 0;
  // Posts the handler with the kept outcome, as an ordinary completion.
  virtual void post_kept() = 0;

 private:
  friend class ReadyQueue;
  std::unique_ptr<Ready> next_;
};

// The completions of one burst, run in the order they came. Open only while the owner handles a burst on a
// context that one thread runs, and only for handlers of that context's own executor (not a strand of it):
// those may run on that thread at any point where the owner is between two steps of its own.
class ReadyQueue {
 public:
  ReadyQueue() = default;
  ReadyQueue(const ReadyQueue&) = delete;
  ReadyQueue& operator=(const ReadyQueue&) = delete;
  // What never ran is posted: no handler is lost, whatever ended the burst.
  ~ReadyQueue() {
    open_ = nullptr;
    while (auto ready = pop()) ready->post_kept();
  }

  // From now on takes the completions of handlers bound to `context`; the caller runs `context` alone.
  void open(const asio::execution_context& context) { open_ = &context; }
  bool takes(const asio::execution_context* context) const { return open_ != nullptr && context == open_; }
  void push(std::unique_ptr<Ready> ready) {
    Ready* last = ready.get();
    if (tail_ != nullptr) {
      tail_->next_ = std::move(ready);
    } else {
      head_ = std::move(ready);
    }
    tail_ = last;
  }
  // Runs every kept completion in order, then closes. An operation that one of those handlers starts and that
  // completes at once (a read after a readiness wait) joins the end of the queue and runs in turn; such a
  // completion hands on only what the owner holds already, so the queue runs dry.
  void run() {
    while (auto ready = pop()) ready->run();
    open_ = nullptr;
  }

 private:
  std::unique_ptr<Ready> pop() {
    auto first = std::move(head_);
    if (first) head_ = std::move(first->next_);
    if (!head_) tail_ = nullptr;
    return first;
  }

  const asio::execution_context* open_ = nullptr;
  std::unique_ptr<Ready> head_;
  Ready* tail_ = nullptr;
};

// Whether an executor is a plain io_context's own (no strand in between), whose context is then known.
template <typename Executor>
inline constexpr bool is_plain_io_executor = false;
template <typename Allocator, std::uintptr_t Bits>
inline constexpr bool is_plain_io_executor<asio::io_context::basic_executor_type<Allocator, Bits>> = true;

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

  // The same, except that an open `ready` that takes the handler's context keeps the outcome for its run.
  void operator()(ReadyQueue& ready, Args... args) {
    std::unique_ptr<Op> op = std::move(op_);
    if (!ready.takes(op->plain_context())) return op->post(std::move(args)...);
    op->keep(std::move(args)...);
    ready.push(std::move(op));
  }

 private:
  struct Op : Ready {
    // Read from the handler when asked rather than kept: the op is only the handler and its work guard.
    virtual asio::cancellation_slot slot() const = 0;
    // Hands the handler and `args` to the handler's executor; the op is left empty.
    virtual void post(Args... args) = 0;
    // The context of the handler's executor when that is a plain io_context executor, else null.
    virtual const asio::execution_context* plain_context() const = 0;
    // Keeps `args` for run() or post_kept().
    virtual void keep(Args... args) = 0;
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
    const asio::execution_context* plain_context() const override {
      if constexpr (is_plain_io_executor<Work>) {
        return &work.context();
      } else {
        return nullptr;
      }
    }
    void keep(Args... args) override { kept.emplace(std::move(args)...); }
    // Only a queue that takes this context runs it, on the one thread that runs the context: the handler is
    // called here, as a dispatch to its executor would call it.
    void run() override {
      std::apply([this](Args&... args) { std::move(handler)(std::move(args)...); }, *kept);
    }
    void post_kept() override {
      std::apply([this](Args&... args) { post(std::move(args)...); }, *kept);
    }
    Handler handler;
    Work work;
    std::optional<std::tuple<Args...>> kept;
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
