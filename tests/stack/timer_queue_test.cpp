/*
 * Checks TimerQueue against a reference: set gives an object a deadline or, with nullopt, drops
 * it, and take_due hands back one object whose deadline is at or before the given time, earliest
 * first, or null when none is due. A random run compares order and count with a std::map; a small
 * run checks re-setting, the due boundary and release of dropped objects.
 */
#include "stack/timer_queue.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

namespace brindlemoor::stack::detail {
namespace {

// Probe only carries an id, and its Timed overrides do nothing.
struct Probe final : Timed {
  explicit Probe(int id) : id(id) {}
  std::optional<Clock::time_point> next_deadline() const override { return std::nullopt; }
  void on_timer(Clock::time_point) override {}
  int id;
};

Clock::time_point at(int ms) {
  return Clock::time_point(std::chrono::milliseconds(ms));
}

TEST(TimerQueueTest, DueObjectsComeOutInDeadlineOrderWhateverWasMovedOrDropped) {
  // Random sets, moves both ways and drops against a plain map as the reference.
  std::mt19937 rng(7);
  std::vector<std::shared_ptr<Probe>> probes;
  for (int i = 0; i < 200; ++i) probes.push_back(std::make_shared<Probe>(i));
  std::map<int, int> deadline_of;  // probe id -> ms
  TimerQueue queue;
  for (int step = 0; step < 5000; ++step) {
    // Seed 7 makes the 5000 steps repeatable; one step in four drops a deadline, the rest set one
    // from 0 to 9999 ms, replacing any earlier one.
    auto& probe = probes[rng() % probes.size()];
    if (rng() % 4 == 0) {
      queue.set(probe, std::nullopt);
      deadline_of.erase(probe->id);
    } else {
      const int ms = static_cast<int>(rng() % 10000);
      queue.set(probe, at(ms));
      deadline_of[probe->id] = ms;
    }
  }
  ASSERT_EQ(queue.size(), deadline_of.size());
  int last = -1;
  std::size_t taken = 0;
  // at(10000) is past every deadline set, so everything is due and the loop must empty the queue.
  while (auto due = queue.take_due(at(10000))) {
    const int id = static_cast<Probe&>(*due).id;
    ASSERT_TRUE(deadline_of.contains(id));
    EXPECT_GE(deadline_of[id], last);
    last = deadline_of[id];
    ++taken;
  }
  EXPECT_EQ(taken, deadline_of.size());
  EXPECT_EQ(queue.size(), 0u);
}

TEST(TimerQueueTest, NothingIsTakenBeforeItsDeadlineAndDroppedObjectsAreNotHeld) {
  TimerQueue queue;
  auto early = std::make_shared<Probe>(1);
  auto late = std::make_shared<Probe>(2);
  queue.set(early, at(100));
  queue.set(late, at(50));
  queue.set(late, at(300));  // moved later: one entry, not two
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue.earliest(), at(100));
  // Nothing is due at 99 ms, and early comes out at exactly 100 ms, so a deadline equal to now
  // counts as due.
  EXPECT_EQ(queue.take_due(at(99)), nullptr);
  EXPECT_EQ(queue.take_due(at(100)), early);
  EXPECT_EQ(queue.take_due(at(299)), nullptr);

  // An object whose deadline is dropped is released by the queue at once.
  std::weak_ptr<Probe> watched = late;
  queue.set(late, std::nullopt);
  late.reset();
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(queue.earliest(), std::nullopt);
}

}  // namespace
}  // namespace brindlemoor::stack::detail
