// The registry's readers and writers at work on several threads at once, as flows, the tick, the health
// checks and the refresh are in the program. Meant for the thread-sanitizer build; elsewhere it checks the
// invariants.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "net/links.h"
#include "support/fake_interfaces.h"

namespace brindlemoor::net {
namespace {

TEST(LinksConcurrencyTest, RefreshTickFlowsAndProbesTogether) {
  LinkRegistry registry;
  testing::FakeInterfaces with_both;
  with_both.list = std::vector{testing::ethernet("eth0", 2), testing::ethernet("eth1", 3)};
  with_both.default_index = 2u;
  testing::FakeInterfaces with_one;
  with_one.list = std::vector{testing::ethernet("eth1", 3)};
  // The flow threads index the snapshot at 0 and 1. That works only because refresh keeps eth0
  // listed, as merely not present, when with_one leaves it out; the final size check confirms the
  // list stays at two.
  refresh_links(registry, with_both);

  constexpr int rounds = 2000;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  auto start = [&](auto body) {
    // Each thread spins until go is set, so all of them start together and their rounds overlap as
    // much as possible.
    threads.emplace_back([&go, body] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < rounds; ++i) body(i);
    });
  };
  start([&](int i) { refresh_links(registry, i % 2 ? with_one : with_both); });
  start([&](int) { tick_links(registry, Clock::now()); });
  for (int t = 0; t < 2; ++t) {
    start([&](int i) {
      // i % 2 alternates between the two links, and i % 3 below mixes TCP and UDP leases.
      auto link = links_snapshot(registry)[i % 2];
      LinkLease lease(link, i % 3 ? FlowProto::tcp : FlowProto::udp);
      lease.add_rx(100);
      // Each round adds 110 bytes to one link through the lease, which is where the expected total
      // below comes from.
      lease.add_tx(10);
      (void)is_usable(*link);
      (void)ipv6_ready(*link);
    });
  }
  start([&](int i) {
    for (const auto& link : present_links(registry)) {
      if (i % 3 == 0)
        mark_probe_failed(*link);
      else
        mark_probe_ok(*link, 5);
      set_ipv6_ok(*link, i % 2 == 0);
      (void)link_info(*link);
    }
    (void)default_link(registry);
    (void)total_link_bytes(registry);
  });
  go = true;
  for (auto& t : threads) t.join();

  ASSERT_EQ(links_snapshot(registry).size(), 2u);
  for (const auto& link : links_snapshot(registry)) {
    // Every lease ended with its round's scope, so both per-protocol open counters must be back at
    // zero.
    EXPECT_EQ(link->open_flows[0].load(), 0u);
    EXPECT_EQ(link->open_flows[1].load(), 0u);
  }
  // Two flow threads × 2000 rounds × 110 bytes = 440000; concurrent ticks and refreshes must not
  // lose any counted byte.
  EXPECT_EQ(total_link_bytes(registry), 2u * rounds * 110);
  tick_links(registry, Clock::now());
  // All leases are gone, so no activity record may remain on either link.
  for (const auto& link : links_snapshot(registry)) EXPECT_TRUE(link->flow_activity.lock()->empty());
}

}  // namespace
}  // namespace brindlemoor::net
