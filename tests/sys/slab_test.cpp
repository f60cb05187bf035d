// Slab pools: blocks are distinct and aligned, a slab whose blocks are all free goes back to the system
// (but for the last one), and threads that take and free blocks at once share a pool soundly.

#include "sys/slab.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace brindlemoor::sys {
namespace {

TEST(SlabPool, EmptiedSlabsGoBackAndTheLastOneStays) {
  SlabPool pool(400);
  constexpr std::size_t per_slab = (SlabPool::slab_bytes - 64) / 400;
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < per_slab * 5 + 1; ++i) {
    void* block = pool.allocate();
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignof(std::max_align_t), 0u);
    std::memset(block, 0xab, 400);  // every byte of every block is its own
    blocks.push_back(block);
  }
  EXPECT_EQ(std::set<void*>(blocks.begin(), blocks.end()).size(), blocks.size());
  EXPECT_EQ(pool.slabs(), 6u);

  // One block kept in the first slab: it stays, and has room, so each slab that empties goes.
  for (std::size_t i = 1; i < blocks.size(); ++i) pool.deallocate(blocks[i]);
  EXPECT_EQ(pool.slabs(), 1u);
  // The last slab stays, empty, for the next block.
  pool.deallocate(blocks[0]);
  EXPECT_EQ(pool.slabs(), 1u);

  // Freed blocks are taken again before a new slab is.
  blocks.clear();
  for (std::size_t i = 0; i < per_slab; ++i) blocks.push_back(pool.allocate());
  EXPECT_EQ(pool.slabs(), 1u);
  for (void* block : blocks) pool.deallocate(block);
}

TEST(SlabPool, ThreadsShareAPool) {
  SlabPool pool(48);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool, t] {
      std::vector<std::uint64_t*> held;
      for (int round = 0; round < 50; ++round) {
        for (int i = 0; i < 400; ++i) {
          auto* block = static_cast<std::uint64_t*>(pool.allocate());
          *block = static_cast<std::uint64_t>(t);
          held.push_back(block);
        }
        // Half go back at once; the rest in the next round, from the other end.
        std::reverse(held.begin(), held.end());
        while (held.size() > 200) {
          EXPECT_EQ(*held.back(), static_cast<std::uint64_t>(t));
          pool.deallocate(held.back());
          held.pop_back();
        }
      }
      for (auto* block : held) pool.deallocate(block);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(pool.slabs(), 1u);
}

}  // namespace
}  // namespace brindlemoor::sys
