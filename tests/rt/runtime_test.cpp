#include "rt/runtime.h"

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "rt/async_mutex.h"
#include "rt/blocking.h"
#include "rt/notify.h"
#include "rt/one_thread.h"
#include "rt/task.h"
#include "rt/time.h"
#include "rt/watch.h"

namespace brindlemoor::rt {
namespace {

using namespace std::chrono_literals;

// Sets a flag when destroyed: proves that an aborted coroutine's frame unwound.
struct Guard {
  std::shared_ptr<std::promise<void>> dropped;
  ~Guard() { dropped->set_value(); }
};

class RuntimeTest : public ::testing::Test {
 protected:
  template <class T>
  Result<T> join(const Task<T>& task) {
    return block_on(runtime_, task.join());
  }
  Runtime runtime_{4, 2};
};

TEST_F(RuntimeTest, TaskJoinYieldsTheValue) {
  auto task = spawn(runtime_.executor(), []() -> asio::awaitable<int> { co_return 42; });
  auto result = join(task);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 42);
  EXPECT_TRUE(task.is_finished());
}

// A task spawned on `executor` that waits forever: an abort from this thread ends it as cancelled and runs
// its guards.
void expect_abort_ends_waiting_task(Runtime& runtime, const asio::any_io_executor& executor) {
  auto dropped = std::make_shared<std::promise<void>>();
  auto gone = dropped->get_future();
  Notify never;
  auto started = std::make_shared<std::promise<void>>();
  auto task = spawn(executor, [&never, dropped, started]() -> asio::awaitable<void> {
    Guard guard{dropped};
    started->set_value();
    co_await never.notified();
  });
  started->get_future().wait();
  task.abort();
  auto result = block_on(runtime, task.join());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::cancelled);
  EXPECT_EQ(gone.wait_for(0s), std::future_status::ready);
}

TEST_F(RuntimeTest, AbortEndsASuspendedTaskAndRunsItsGuards) {
  expect_abort_ends_waiting_task(runtime_, runtime_.executor());
}

// On a context that one thread runs, a task gets no strand of its own; an abort from another thread still
// reaches it while it waits and unwinds it there. Elsewhere every task keeps its own strand.
TEST_F(RuntimeTest, TasksOnASingleThreadedContextNeedNoStrandAndStillAbort) {
  const asio::any_io_executor single = runtime_.single_threaded_executors().front();
  EXPECT_TRUE(runs_on_one_thread(single));
  EXPECT_FALSE(runs_on_one_thread(runtime_.executor()));
  EXPECT_FALSE(runs_on_one_thread(asio::make_strand(single)));
  EXPECT_EQ(serial_executor(single), single);
  EXPECT_NE(serial_executor(runtime_.executor()), runtime_.executor());

  expect_abort_ends_waiting_task(runtime_, single);
}

TEST_F(RuntimeTest, AbortBeforeTheFirstStepStillCancels) {
  Runtime idle{1, 1};
  auto ran = std::make_shared<bool>(false);
  auto task = spawn(idle.executor(), [ran]() -> asio::awaitable<void> {
    *ran = true;
    co_return;
  });
  task.abort();
  auto result = block_on(idle, task.join());
  if (!result)
    EXPECT_EQ(result.error().kind(), ErrorKind::cancelled);
  else
    EXPECT_TRUE(*ran);  // the task may legitimately have finished before the abort arrived
}

TEST_F(RuntimeTest, AbortWhileWaitingForABlockingJobReturnsAtOnce) {
  std::promise<void> release;
  auto gate = release.get_future().share();
  auto started = std::make_shared<std::promise<void>>();
  auto task = spawn(runtime_.executor(), [this, gate, started]() -> asio::awaitable<int> {
    co_return co_await spawn_blocking(runtime_.blocking_pool(), [gate, started] {
      started->set_value();
      gate.wait();
      return 1;
    });
  });
  started->get_future().wait();
  task.abort();
  auto result = join(task);  // must not wait for the job
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::cancelled);
  release.set_value();
}

TEST_F(RuntimeTest, BlockingJobResultComesBack) {
  auto value =
      block_on(runtime_, spawn_blocking(runtime_.blocking_pool(), [] { return std::string("done"); }));
  EXPECT_EQ(value, "done");
}

TEST_F(RuntimeTest, WatchReceiversSeeChangesAndTheClose) {
  auto [tx, rx] = watch(false);
  auto task = spawn(runtime_.executor(), [rx]() mutable -> asio::awaitable<int> {
    int changes = 0;
    while (co_await rx.changed()) {
      if (rx.borrow()) ++changes;
    }
    co_return changes;
  });
  tx.send(true);
  {
    auto gone = std::move(tx);  // dropping the sender closes the channel
  }
  auto result = join(task);
  ASSERT_TRUE(result.has_value());
  EXPECT_LE(*result, 1);  // the latest value only: the change may be seen together with the close
  EXPECT_TRUE(rx.is_closed());
  EXPECT_TRUE(rx.borrow());
}

TEST_F(RuntimeTest, NotifyKeepsOnePermitWhenNobodyWaits) {
  Notify notify;
  notify.notify_one();
  notify.notify_one();
  block_on(runtime_, notify.notified());  // takes the permit at once
  auto second = block_on(runtime_, timeout(20ms, notify.notified()));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), ErrorKind::timed_out);
}

TEST_F(RuntimeTest, AsyncMutexIsHeldAcrossSuspensionAndTryLockFailsMeanwhile) {
  AsyncMutex mutex;
  Notify release;
  auto started = std::make_shared<std::promise<void>>();
  auto holder = spawn(runtime_.executor(), [&]() -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    started->set_value();
    co_await release.notified();
  });
  started->get_future().wait();
  EXPECT_FALSE(mutex.try_lock().has_value());
  auto waiter = spawn(runtime_.executor(), [&]() -> asio::awaitable<int> {
    auto guard = co_await mutex.lock();
    co_return 7;
  });
  release.notify_one();
  EXPECT_EQ(join(waiter).value(), 7);
  EXPECT_TRUE(join(holder).has_value());
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST_F(RuntimeTest, TimeoutPassesAFastResultThrough) {
  auto result = block_on(runtime_, timeout(10s, []() -> asio::awaitable<int> { co_return 5; }()));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 5);
}

TEST_F(RuntimeTest, IntervalFirstTickIsImmediate) {
  auto result = block_on(runtime_, []() -> asio::awaitable<Result<void>> {
    Interval interval(co_await asio::this_coro::executor, std::chrono::hours(1));
    auto first = co_await timeout(10s, interval.tick());
    if (!first) co_return first;
    co_return co_await timeout(20ms, interval.tick());  // the second is an hour away
  }());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::timed_out);
}

}  // namespace
}  // namespace brindlemoor::rt

namespace brindlemoor::rt {
namespace {

TEST(Spawn, AcceptsAMadeCoroutine) {
  Runtime runtime{2, 1};
  auto task = spawn(runtime.executor(), []() -> asio::awaitable<int> { co_return 3; }());
  EXPECT_EQ(block_on(runtime, task.join()).value(), 3);
}

}  // namespace
}  // namespace brindlemoor::rt

namespace brindlemoor::rt {
namespace {

// A result with no default value and no copy, like a connected socket.
struct MoveOnly {
  explicit MoveOnly(int v) : value(std::make_unique<int>(v)) {}
  std::unique_ptr<int> value;
};

TEST(Spawn, CarriesResultsWithoutADefaultValue) {
  Runtime runtime{2, 1};
  auto task = spawn(runtime.executor(), []() -> asio::awaitable<Result<MoveOnly>> { co_return MoveOnly(9); });
  auto joined = block_on(runtime, task.join());
  ASSERT_TRUE(joined.has_value());
  ASSERT_TRUE(joined->has_value());
  EXPECT_EQ(*(*joined)->value, 9);
  auto direct = block_on(runtime, []() -> asio::awaitable<MoveOnly> { co_return MoveOnly(4); }());
  EXPECT_EQ(*direct.value, 4);
}

}  // namespace
}  // namespace brindlemoor::rt

namespace brindlemoor::rt {
namespace {

asio::awaitable<int> small_frame(int hop) {
  co_return hop % 7;
}

// Every suspension may move a coroutine to another worker thread. What Asio keeps per thread (which strand
// the thread runs, its cache of recycled coroutine frames) must be that of the thread the coroutine runs on
// now: a compiler that keeps a thread-local's address across a suspension point reads the previous thread's,
// and two threads then take the same cached block for two frames.
TEST(ThreadHops, AResumedCoroutineSeesTheThreadItRunsOn) {
  Runtime runtime{4, 1};
  std::vector<Task<int>> tasks;
  for (int i = 0; i < 16; ++i) {
    tasks.push_back(spawn(runtime.executor(), []() -> asio::awaitable<int> {
      const asio::any_io_executor executor = co_await asio::this_coro::executor;
      const auto* strand = executor.target<asio::strand<asio::any_io_executor>>();
      int wrong = strand == nullptr ? 1 : 0;
      for (int hop = 0; hop < 2000 && strand != nullptr; ++hop) {
        // Back on the strand, on whichever worker is free.
        co_await asio::post(executor, asio::use_awaitable);
        if (!strand->running_in_this_thread()) ++wrong;
        co_await small_frame(hop);  // a frame taken from and given back to this thread's cache
      }
      co_return wrong;
    }));
  }
  for (const Task<int>& task : tasks) EXPECT_EQ(block_on(runtime, task.join()).value(), 0);
}

}  // namespace
}  // namespace brindlemoor::rt

namespace brindlemoor::rt {
namespace {

asio::awaitable<void> wait_for_an_hour(asio::any_io_executor timer_executor, std::promise<void>* waiting) {
  asio::steady_timer timer(timer_executor, std::chrono::hours(1));
  waiting->set_value();
  co_await timer.async_wait(asio::use_awaitable);
}

// A coroutine of one context waits on a timer of another when the runtime goes. Destroying the wait destroys
// the coroutine, and with it the work it holds on its own context, which must not be gone yet (under
// AddressSanitizer a use after free ends the test otherwise); the same the other way round.
TEST(RuntimeEnd, DestroysWaitsThatHoldAnotherContext) {
  auto runtime = std::make_unique<Runtime>(2, 1, 1);
  const asio::any_io_executor single = runtime->single_threaded_executors().front();
  std::promise<void> on_single;
  std::promise<void> on_workers;
  asio::co_spawn(single, wait_for_an_hour(runtime->executor(), &on_single), asio::detached);
  asio::co_spawn(asio::make_strand(runtime->executor()), wait_for_an_hour(single, &on_workers),
                 asio::detached);
  on_single.get_future().wait();
  on_workers.get_future().wait();
  runtime.reset();
}

}  // namespace
}  // namespace brindlemoor::rt
