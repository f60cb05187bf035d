#include "stack/byte_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace brindlemoor::stack::detail {
namespace {

// Queues give their chunks back to the pool as they drain; the pool keeps them for the next queue that grows
// and tells its owner each time no queue holds a chunk any more, who may then let them go.
TEST(ChunkPoolTest, KeepsChunksAndSaysWhenNoQueueHoldsOne) {
  ChunkPool pool(8);
  int went_idle = 0;
  pool.on_idle([&] { ++went_idle; });
  ByteQueue busy;
  ByteQueue other;
  const std::vector<std::uint8_t> bytes(chunk_size * 2 + 100, 7);
  busy.append(pool, bytes);
  other.append(pool, std::vector<std::uint8_t>(1, 1));
  busy.consume(pool, bytes.size());
  EXPECT_EQ(pool.kept(), 3u);
  EXPECT_FALSE(pool.idle());
  busy.append(pool, std::vector<std::uint8_t>(10, 2));
  EXPECT_EQ(pool.kept(), 2u) << "a kept chunk is reused";
  busy.clear(pool);
  EXPECT_EQ(went_idle, 0);
  other.clear(pool);
  EXPECT_EQ(went_idle, 1);
  EXPECT_TRUE(pool.idle());
  EXPECT_EQ(pool.kept(), 4u) << "kept for the next burst until let go";
  pool.release_kept();
  EXPECT_EQ(pool.kept(), 0u);
}

}  // namespace
}  // namespace brindlemoor::stack::detail
