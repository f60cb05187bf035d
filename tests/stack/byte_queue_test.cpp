#include "stack/byte_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace brindlemoor::stack::detail {
namespace {

// Queues give their chunks back to the pool as they drain; the pool keeps them while some queue still holds
// a chunk, and lets them all go once none does.
TEST(ChunkPoolTest, KeepsChunksOnlyWhileAQueueHoldsOne) {
  ChunkPool pool(8);
  ByteQueue busy;
  ByteQueue other;
  const std::vector<std::uint8_t> bytes(chunk_size * 2 + 100, 7);
  busy.append(pool, bytes);
  other.append(pool, std::vector<std::uint8_t>(1, 1));
  busy.consume(pool, bytes.size());
  EXPECT_EQ(pool.kept(), 3u);
  busy.append(pool, std::vector<std::uint8_t>(10, 2));
  EXPECT_EQ(pool.kept(), 2u) << "a kept chunk is reused";
  busy.clear(pool);
  other.clear(pool);
  EXPECT_EQ(pool.kept(), 0u);
}

}  // namespace
}  // namespace brindlemoor::stack::detail
