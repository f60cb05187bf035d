#pragma once
// The multi-threaded async runtime: one io_context run by a set of worker threads, a pool of threads for
// blocking jobs, and a few single-threaded contexts (an io_context run by one thread of its own) for work
// whose handlers hand over to each other at packet rate: a user-space stack and the flows it accepts run on
// one, so that passing a packet or a read between them never wakes another thread. Destroying the runtime
// stops all of them and joins their threads; anything a coroutine frame references must outlive it.
//
// Rules every coroutine of the program lives by (the heap was corrupted under load when they were broken):
//
// - A coroutine resumes on whichever worker thread completes what it waited for. Never read a thread-local
//   in a coroutine body: clang 16 keeps a thread-local's address across a suspension point (it hoists it out
//   of loops) and reads the copy of the thread that ran the coroutine before. Asio's own per-thread state
//   (its frame cache, which strand a thread runs) sits behind pthread keys for this reason; the check below
//   stops a build that lost that setting.
// - Every coroutine runs on a strand (rt::spawn and block_on give each its own), and everything that resumes
//   or cancels it goes through that strand: completion handlers are posted to their associated executor,
//   Task::abort emits its cancellation there, and the branches of a select are started on the strand of the
//   coroutine that awaits them. Asio 1.22 passes a cancellation on to a spawned coroutine on the thread that
//   emitted it, so a select run on the bare io_context could install, run and free one cancellation handler
//   on two threads at once.
// - A completion handler is invoked exactly once. Normal completion and per-operation cancellation race to
//   invoke it, so both decide under one lock or on one strand, and the loser does nothing (see WaitQueue and
//   the stack's Completion). A handler that is never invoked is destroyed instead, which destroys the
//   awaiting coroutine's frames: never drop one while another path may still invoke it.
// - A select (make_parallel_group ... wait_for_one, or ||) owns its branches' frames until the last branch
//   has completed; the coroutine that awaits it resumes only then, so the branches may reference its locals.
//   Never start a branch on another executor or leave a branch to finish on its own.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#if defined(ASIO_HAS_THREAD_KEYWORD_EXTENSION)
#error "Asio must keep its per-thread state behind pthread keys: define ASIO_DISABLE_THREAD_KEYWORD_EXTENSION"
#endif

namespace brindlemoor::rt {

class Runtime {
 public:
  explicit Runtime(unsigned workers = default_workers(), unsigned blocking_threads = 16,
                   unsigned single_threaded = default_single_threaded());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::io_context& context() { return io_; }
  asio::thread_pool& blocking_pool() { return blocking_; }
  // The executors of the single-threaded contexts; none when the runtime was made without any (for a
  // program that runs no engine).
  std::vector<asio::any_io_executor> single_threaded_executors();

  // Ends the worker threads' loops (pending work is dropped) and joins them. Idempotent.
  void stop();

  static unsigned default_workers();
  // One per core, 1 to 8: the kernel spreads flows over as many TUN queues, each served by its own thread, so
  // many flows can use every core as they would without the engine. The cap keeps a many-core machine from
  // starting dozens of threads that one computer's traffic would leave idle.
  static unsigned default_single_threaded();

 private:
  // An io_context whose queued handlers can be destroyed before the context itself is.
  class Context : public asio::io_context {
   public:
    using asio::execution_context::shutdown;
    using asio::io_context::io_context;
  };
  struct SingleThreaded {
    Context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
    std::thread thread;
  };

  Context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<SingleThreaded>> single_threaded_;
};

// Runs a coroutine on a strand of its own on the runtime and blocks the calling thread (which must not be one
// of the runtime's) until it ends. Exceptions the coroutine lets out are rethrown here.
template <class T>
T block_on(Runtime& runtime, asio::awaitable<T> operation) {
  auto strand = asio::make_strand(runtime.executor());
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(strand, std::move(operation), asio::use_future).get();
  } else {
    // Through an optional, so that results without a default value (sockets, Results) can come back.
    auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
      co_return std::optional<T>(co_await std::move(inner));
    };
    return std::move(*asio::co_spawn(strand, wrapped(std::move(operation)), asio::use_future).get());
  }
}

}  // namespace brindlemoor::rt
