#pragma once
// Drives a test's own io_context on the calling thread until a condition holds, within a bounded time.

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>

namespace brindlemoor::testing {

// True once `done` holds; false when `limit` passed first.
inline bool run_io_until(asio::io_context& io, const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    io.run_one_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace brindlemoor::testing
