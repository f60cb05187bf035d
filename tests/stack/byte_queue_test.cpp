#include "stack/byte_queue.h"

#include <gtest/gtest.h>

#include <array>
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

// A source writes into room at the end of the queue and commits what it wrote: the bytes join the queue in
// order behind what was there, and fresh chunks it did not reach go back to the pool.
TEST(ByteQueueTest, RoomFilledInPlaceJoinsTheQueue) {
  struct Case {
    const char* what;
    std::size_t before;  // bytes queued before
    std::size_t room;    // asked for
    std::size_t wrote;   // committed
    std::size_t spans;   // expected pieces of room
  };
  const Case cases[] = {
      {"empty queue, nothing written", 0, 3 * chunk_size, 0, 3},
      {"empty queue, part of a chunk", 0, 3 * chunk_size, 100, 3},
      {"empty queue, across chunks", 0, 3 * chunk_size, chunk_size + 5, 3},
      {"rest of the last chunk first", 100, chunk_size, chunk_size - 100, 2},
      {"full last chunk", chunk_size, chunk_size, chunk_size, 1},
      {"room smaller than the last chunk's rest", 10, 50, 50, 1},
      {"all the room", 7, 2 * chunk_size, 2 * chunk_size, 3},
  };
  for (const Case& c : cases) {
    ChunkPool pool(64);
    ByteQueue q;
    std::vector<std::uint8_t> expected(c.before, 1);
    q.append(pool, expected);
    std::array<std::span<std::uint8_t>, 8> spans;
    const ByteQueue::Room room = q.prepare(pool, c.room, spans);
    ASSERT_EQ(room.spans, c.spans) << c.what;
    std::size_t total = 0;
    for (std::size_t i = 0; i < room.spans; ++i) total += spans[i].size();
    EXPECT_EQ(total, c.room) << c.what;
    std::size_t left = c.wrote;
    for (std::size_t i = 0; i < room.spans && left > 0; ++i) {
      const std::size_t n = std::min(left, spans[i].size());
      for (std::size_t k = 0; k < n; ++k) {
        spans[i][k] = static_cast<std::uint8_t>(expected.size() * 7 + 3);
        expected.push_back(spans[i][k]);
      }
      left -= n;
    }
    q.commit(pool, room, c.wrote);
    ASSERT_EQ(q.size(), expected.size()) << c.what;
    std::vector<std::uint8_t> out(expected.size());
    EXPECT_EQ(q.copy_out(0, out), out.size()) << c.what;
    EXPECT_EQ(out, expected) << c.what;
    // The queue goes on as usual afterwards: more bytes behind, and draining gives every chunk back.
    q.append(pool, std::vector<std::uint8_t>(3, 9));
    EXPECT_EQ(q.size(), expected.size() + 3) << c.what;
    q.clear(pool);
    EXPECT_TRUE(pool.idle()) << c.what;
  }
}

}  // namespace
}  // namespace brindlemoor::stack::detail
