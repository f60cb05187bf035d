#pragma once
// Runs a coroutine on an executor and blocks the calling thread until it ends. Unlike a future of asio's,
// this works for results that are neither default-constructible nor copyable (a Result holding a socket).

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <optional>
#include <utility>

namespace brindlemoor::testing {

template <class Executor, class T>
T run_to_end(const Executor& executor, asio::awaitable<T> operation) {
  std::optional<T> result;
  auto body = [](asio::awaitable<T> op, std::optional<T>& out) -> asio::awaitable<void> {
    out.emplace(co_await std::move(op));
  };
  asio::co_spawn(executor, body(std::move(operation), result), asio::use_future).get();
  return std::move(*result);
}

}  // namespace brindlemoor::testing
