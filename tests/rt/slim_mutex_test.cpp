#include "rt/slim_mutex.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace brindlemoor::rt {
namespace {

// Threads that keep taking the lock lose no update, and a holder keeps everyone else out.
TEST(SlimMutex, ExcludesUnderContention) {
  SlimMutex mutex;
  std::uint64_t counter = 0;
  constexpr int threads = 4;
  constexpr int rounds = 50000;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        const std::lock_guard lock(mutex);
        ++counter;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(counter, std::uint64_t{threads} * rounds);

  const std::unique_lock held(mutex);
  bool taken = true;
  std::thread([&] { taken = mutex.try_lock(); }).join();
  EXPECT_FALSE(taken);
}

}  // namespace
}  // namespace brindlemoor::rt
