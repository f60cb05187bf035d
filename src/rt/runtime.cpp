#include "rt/runtime.h"

#include <algorithm>

namespace brindlemoor::rt {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(std::max(1u, blocking_threads)) {
  workers = std::max(1u, workers);
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  stop();
}

void Runtime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  blocking_.stop();
  blocking_.join();
}

unsigned Runtime::default_workers() {
  return std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
}

}  // namespace brindlemoor::rt
