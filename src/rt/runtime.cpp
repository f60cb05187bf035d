#include "rt/runtime.h"

#include <pthread.h>

#include <algorithm>

#include "rt/one_thread.h"

namespace brindlemoor::rt {
namespace {

// Names the calling thread for the system's tools (top -H, perf, debuggers); at most 15 characters.
void name_thread(const char* name) {
  (void)::pthread_setname_np(::pthread_self(), name);
}

}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking_threads, unsigned single_threaded)
    : work_(asio::make_work_guard(io_)), blocking_(std::max(1u, blocking_threads)) {
  workers = std::max(1u, workers);
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    threads_.emplace_back([this] {
      name_thread("bm-worker");
      io_.run();
    });
  }
  single_threaded_.reserve(single_threaded);
  for (unsigned i = 0; i < single_threaded; ++i) {
    auto& context = *single_threaded_.emplace_back(std::make_unique<SingleThreaded>());
    mark_one_thread(context.io);
    context.thread = std::thread([&context] {
      name_thread("bm-stack");
      context.io.run();
    });
  }
}

Runtime::~Runtime() {
  stop();
  // The handlers still queued go now, on every context, before any context is destroyed: a handler queued on
  // one context can hold work or an executor of another (a coroutine on a stack's context that completes on a
  // worker strand, and the reverse), and that context must still exist while the handler is destroyed.
  io_.shutdown();
  for (auto& context : single_threaded_) context->io.shutdown();
}

void Runtime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  for (auto& context : single_threaded_) {
    context->work.reset();
    context->io.stop();
    if (context->thread.joinable()) context->thread.join();
  }
  blocking_.stop();
  blocking_.join();
}

std::vector<asio::any_io_executor> Runtime::single_threaded_executors() {
  std::vector<asio::any_io_executor> executors;
  for (auto& context : single_threaded_) executors.emplace_back(context->io.get_executor());
  return executors;
}

unsigned Runtime::default_single_threaded() {
  return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

unsigned Runtime::default_workers() {
  return std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
}

}  // namespace brindlemoor::rt
