#include "stack/completion.h"

#include <gtest/gtest.h>

#include <asio/any_io_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <functional>
#include <system_error>
#include <vector>

namespace brindlemoor::stack::detail {
namespace {

// The guard a pending completion keeps differs by the handler's executor: the plain context's executor when
// a type-erased executor holds one, the executor itself otherwise.
enum class Bound { any_io_context, any_strand, io_context };

class CompletionTest : public ::testing::TestWithParam<Bound> {
 protected:
  // Calls `use` with `f` bound to this case's executor.
  template <class F, class Use>
  void bind_then(F f, Use use) {
    switch (GetParam()) {
      case Bound::any_io_context:
        return use(asio::bind_executor(asio::any_io_executor(caller.get_executor()), std::move(f)));
      case Bound::any_strand:
        return use(asio::bind_executor(asio::any_io_executor(asio::make_strand(caller)), std::move(f)));
      case Bound::io_context:
        return use(asio::bind_executor(caller.get_executor(), std::move(f)));
    }
  }

  asio::io_context caller;
};

TEST_P(CompletionTest, APendingCompletionKeepsItsContextBusyAndCompletesThroughIt) {
  std::size_t got = 0;
  bind_then([&](std::error_code, std::size_t n) { got = n; },
            [&](auto handler) {
              Completion<std::error_code, std::size_t> done(std::move(handler));
              // With nothing else to do, a context that no pending work keeps busy stops when polled; the
              // handler would then never run.
              caller.poll();
              EXPECT_FALSE(caller.stopped());
              done(std::error_code{}, 7);
              EXPECT_EQ(got, 0u) << "completed inside the call, not through the handler's executor";
            });
  caller.run();
  EXPECT_EQ(got, 7u);
}

TEST_P(CompletionTest, AReadinessHandlerWithoutCountKeepsItsExecutorAndSlot) {
  asio::cancellation_signal signal;
  std::error_code got = asio::error::in_progress;
  bind_then([&](std::error_code ec) { got = ec; },
            [&](auto handler) {
              auto with_slot = asio::bind_cancellation_slot(signal.slot(), std::move(handler));
              Completion<std::error_code, std::size_t> done(
                  WithoutCount<decltype(with_slot)>{std::move(with_slot)});
              EXPECT_EQ(done.slot(), signal.slot());
              caller.poll();
              EXPECT_FALSE(caller.stopped());
              done(asio::error::eof, 3);
            });
  caller.run();
  EXPECT_EQ(got, asio::error::eof);
}

// A burst's queue runs the handlers of the context it was opened for itself, in the order they completed,
// including what completes while it runs; a strand's handler is posted all the same (its other handlers may
// be under way), as is every completion once the queue ran.
TEST_P(CompletionTest, AnOpenBurstQueueRunsPlainContextHandlersItselfInOrder) {
  const bool taken = GetParam() != Bound::any_strand;
  std::vector<std::size_t> order;
  ReadyQueue ready;
  ready.open(caller);
  std::function<void(std::size_t)> complete = [&](std::size_t n) {
    bind_then(
        [&](std::error_code, std::size_t got) {
          order.push_back(got);
          if (got == 1) complete(10);  // a read that finds its bytes at once, after a readiness wait
        },
        [&](auto handler) {
          Completion<std::error_code, std::size_t> done(std::move(handler));
          done(ready, std::error_code{}, n);
        });
  };
  complete(1);
  complete(2);
  EXPECT_TRUE(order.empty()) << "ran inside the completion";
  ready.run();
  const std::vector<std::size_t> by_queue =
      taken ? std::vector<std::size_t>{1, 2, 10} : std::vector<std::size_t>{};
  EXPECT_EQ(order, by_queue);
  complete(3);
  EXPECT_EQ(order.size(), by_queue.size()) << "a closed queue took a completion";
  // The handlers the queue ran let go of the context's last work, which stops it.
  caller.restart();
  caller.run();
  const std::vector<std::size_t> in_the_end =
      taken ? std::vector<std::size_t>{1, 2, 10, 3} : std::vector<std::size_t>{1, 2, 3, 10};
  EXPECT_EQ(order, in_the_end);
}

TEST_P(CompletionTest, WhatAQueueKeptIsPostedWhenItGoesWithoutRunning) {
  std::size_t got = 0;
  {
    ReadyQueue ready;
    ready.open(caller);
    bind_then([&](std::error_code, std::size_t n) { got = n; },
              [&](auto handler) {
                Completion<std::error_code, std::size_t> done(std::move(handler));
                done(ready, std::error_code{}, 5);
              });
  }
  EXPECT_EQ(got, 0u);
  caller.run();
  EXPECT_EQ(got, 5u);
}

INSTANTIATE_TEST_SUITE_P(Executors, CompletionTest,
                         ::testing::Values(Bound::any_io_context, Bound::any_strand, Bound::io_context));

}  // namespace
}  // namespace brindlemoor::stack::detail
