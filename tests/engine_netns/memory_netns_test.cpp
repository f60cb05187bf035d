// Memory through repeated load cycles of one running engine: what the flows of a cycle held comes back once
// they closed, and nothing piles up from one cycle to the next. The engine runs on its own here, without the
// program's once-a-second bookkeeping, so nothing but the engine itself may give its flows' memory back.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "engine_netns/engine_world.h"
#include "engine_netns/load_cycle.h"
#include "support/netns.h"

namespace brindlemoor::engine {
namespace {

using namespace std::chrono_literals;
namespace bt = brindlemoor::testing;
using testing::EngineWorld;

constexpr int cycles = 4;
// Heap that may stay in use after the last cycle beyond what stayed after the first: room for caches that
// keep growing slowly to their size (the allocator's own, hash table buckets).
constexpr std::uint64_t heap_growth_allowed = 128 * 1024;
// Resident memory allowed above the fresh engine after a cycle, per connection held at the cycle's peak:
// memory kept for reuse by the allocator and the event loop is bounded by the peak, never by the number of
// cycles run.
constexpr std::uint64_t resident_per_held_allowed = 8 * 1024;

TEST(MemoryNetns, MemoryComesBackAfterEachLoadCycle) {
  if (const std::string missing = bt::missing_requirements(); !missing.empty()) GTEST_SKIP() << missing;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < 20000) GTEST_SKIP() << "the descriptor limit is below 20000";
  limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 20000);
  ::setrlimit(RLIMIT_NOFILE, &limit);

  const testing::LoadShape shape{
      .held_connections = 2000, .downloads = 2, .download_bytes = 8'000'000, .dns_queries = 300};
  // One stack shard: the buffers each shard keeps for reuse (bounded per shard) are warm after the first
  // cycle, where with several they would fill one shard at a time as the load happens to land.
  EngineWorld world({.tag = "ldmem", .uplinks = 1, .ipv6 = false}, 1);
  testing::LoadServers servers(world.topology, shape.download_bytes);
  ASSERT_EQ(world.start(), std::nullopt);
  testing::LoadClients clients(world);
  const std::uint64_t fresh = testing::resident_bytes();
  const std::uint64_t resident_allowed =
      fresh + resident_per_held_allowed * static_cast<std::uint64_t>(shape.held_connections);

  std::vector<std::uint64_t> heap_after;
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    std::uint64_t peak = 0;
    const testing::CycleOutcome outcome = clients.run(shape, [&] { peak = testing::resident_bytes(); });
    ASSERT_EQ(outcome.held, shape.held_connections) << "cycle " << cycle << ": " << outcome.stopped;
    ASSERT_EQ(outcome.downloads_whole, shape.downloads) << "cycle " << cycle;
    ASSERT_EQ(outcome.flows_left, 0u) << "cycle " << cycle;
    // The engine gives the memory back once the closing has settled, within a few of its one-second looks.
    std::uint64_t resident = 0;
    EXPECT_TRUE(testing::wait_until(
        [&] {
          resident = testing::resident_bytes();
          return resident <= resident_allowed;
        },
        8s))
        << "cycle " << cycle << ": fresh " << fresh << ", peak " << peak << ", after " << resident;
    // Buffers kept for the next burst go back too once the shards stayed idle for a moment: a later cycle's
    // heap is read once it is back within the first one's (or the time is up).
    std::uint64_t heap = testing::heap_in_use();
    if (!heap_after.empty()) {
      testing::wait_until(
          [&] {
            heap = testing::heap_in_use();
            return heap <= heap_after.front() + heap_growth_allowed;
          },
          8s);
    }
    heap_after.push_back(heap);
  }
  EXPECT_LE(heap_after.back(), heap_after.front() + heap_growth_allowed)
      << "heap in use after cycle 1: " << heap_after.front() << ", after cycle " << cycles << ": "
      << heap_after.back();
  world.stop();
}

}  // namespace
}  // namespace brindlemoor::engine
