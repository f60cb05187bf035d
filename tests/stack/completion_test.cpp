#include "stack/completion.h"

#include <gtest/gtest.h>

#include <asio/any_io_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <system_error>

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

INSTANTIATE_TEST_SUITE_P(Executors, CompletionTest,
                         ::testing::Values(Bound::any_io_context, Bound::any_strand, Bound::io_context));

}  // namespace
}  // namespace brindlemoor::stack::detail
