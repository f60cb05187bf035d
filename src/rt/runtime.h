#pragma once
// The multi-threaded async runtime: one io_context run by a set of worker threads, and a pool of threads for
// blocking jobs. Destroying it stops both and joins their threads; anything a coroutine frame references must
// outlive it.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace brindlemoor::rt {

class Runtime {
 public:
  explicit Runtime(unsigned workers = default_workers(), unsigned blocking_threads = 16);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::io_context& context() { return io_; }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Ends the worker threads' loops (pending work is dropped) and joins them. Idempotent.
  void stop();

  static unsigned default_workers();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
};

// Runs a coroutine on the runtime and blocks the calling thread (which must not be one of the runtime's)
// until it ends. Exceptions the coroutine lets out are rethrown here.
template <class T>
T block_on(Runtime& runtime, asio::awaitable<T> operation) {
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(runtime.executor(), std::move(operation), asio::use_future).get();
  } else {
    // Through an optional, so that results without a default value (sockets, Results) can come back.
    auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
      co_return std::optional<T>(co_await std::move(inner));
    };
    return std::move(
        *asio::co_spawn(runtime.executor(), wrapped(std::move(operation)), asio::use_future).get());
  }
}

}  // namespace brindlemoor::rt
