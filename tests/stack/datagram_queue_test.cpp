#include "stack/datagram_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace brindlemoor::stack::detail {
namespace {

// Datagrams leave in the order they came, also when the ring grows while it wraps around its end.
TEST(DatagramQueueTest, KeepsOrderAcrossWrapAndGrowth) {
  DatagramQueue queue;
  std::uint8_t next_in = 0;
  std::uint8_t next_out = 0;
  auto push = [&](int n) {
    for (int i = 0; i < n; ++i, ++next_in) queue.push(DatagramQueue::Datagram(next_in % 7 + 1, next_in));
  };
  auto pop = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const DatagramQueue::Datagram datagram = queue.pop();
      ASSERT_EQ(datagram, DatagramQueue::Datagram(next_out % 7 + 1, next_out)) << int{next_out};
      ++next_out;
    }
  };
  push(3);
  pop(2);
  push(6);  // grows while its oldest datagram sits in the middle
  EXPECT_EQ(queue.size(), 7u);
  pop(4);
  push(9);
  pop(12);
  EXPECT_TRUE(queue.empty());
  push(1);
  pop(1);
}

}  // namespace
}  // namespace brindlemoor::stack::detail
