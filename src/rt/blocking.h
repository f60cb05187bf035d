#pragma once
// Blocking jobs on the runtime's pool of blocking threads. The awaiting coroutine can be aborted while the
// job runs; the job then finishes on its own and its result is dropped.

#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "rt/wait_queue.h"

namespace brindlemoor::rt {

namespace detail {

template <class R>
struct BlockingSlot {
  using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  WaitQueue queue;
  std::optional<Stored> value;
};

template <class R>
asio::awaitable<R> await_blocking(std::shared_ptr<BlockingSlot<R>> slot) {
  co_await slot->queue.wait([&slot] { return slot->value.has_value(); });
  if constexpr (!std::is_void_v<R>) {
    std::lock_guard lock(slot->queue.mutex());
    co_return std::move(*slot->value);
  }
}

}  // namespace detail

// Starts `job` on the pool at once; the returned awaitable yields its result. Not a coroutine itself, so that
// the job is owned by the pool and never by a coroutine frame.
template <class F, class R = std::invoke_result_t<F>>
asio::awaitable<R> spawn_blocking(asio::thread_pool& pool, F job) {
  auto slot = std::make_shared<detail::BlockingSlot<R>>();
  asio::post(pool, [slot, job = std::move(job)]() mutable {
    std::optional<typename detail::BlockingSlot<R>::Stored> value;
    if constexpr (std::is_void_v<R>) {
      job();
      value.emplace();
    } else {
      value.emplace(job());
    }
    std::lock_guard lock(slot->queue.mutex());
    slot->value = std::move(value);
    slot->queue.notify();
  });
  return detail::await_blocking<R>(std::move(slot));
}

}  // namespace brindlemoor::rt
