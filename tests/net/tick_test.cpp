/*
 * Tests of tick_links, the periodic pass over every link in the registry. Each tick turns the byte
 * counters into per-tick rates against the totals it last saw. It lowers the receive peak or
 * raises it to the new rate, counts flows as active by age and traffic, and resets new_flows. The
 * fixture registers one link with empty info, and tests pass chosen instants to the tick.
 * Attaching and detaching flow records is covered as well.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "net/links.h"

namespace brindlemoor::net {
namespace {

using std::chrono::milliseconds;

class TickLinksTest : public ::testing::Test {
 protected:
  TickLinksTest() { registry.links.write()->push_back(link); }

  RateWindow rates() { return link->rates.get(); }

  LinkRegistry registry;
  std::shared_ptr<Link> link = std::make_shared<Link>("eth0", LinkInfo{});
};

TEST_F(TickLinksTest, RatesComeFromTheCounters) {
  link->rx_bytes = 5000;
  link->tx_bytes = 700;
  tick_links(registry, Clock::now());
  EXPECT_EQ(rates().rx_rate, 5000u);  // the first tick counts everything since creation
  EXPECT_EQ(rates().tx_rate, 700u);
  EXPECT_EQ(link->active_flows.load(), 0u);

  link->rx_bytes += 1200;
  tick_links(registry, Clock::now());
  // Each rate is the difference from the last seen total: 6200 − 5000 = 1200, while tx did not
  // move.
  EXPECT_EQ(rates().rx_rate, 1200u);
  EXPECT_EQ(rates().tx_rate, 0u);
  EXPECT_EQ(rates().last_rx, 6200u);
  EXPECT_EQ(rates().last_tx, 700u);

  tick_links(registry, Clock::now());
  EXPECT_EQ(rates().rx_rate, 0u);
  EXPECT_EQ(rates().tx_rate, 0u);
}

TEST_F(TickLinksTest, PeakDecaysByOneThirtySixthAndFollowsRises) {
  struct Case {
    std::uint64_t peak;
    std::uint64_t rate;
    std::uint64_t next_peak;
  };
  // Each tick the peak loses peak/36, rounded down, unless the rate reaches that value. So 1000
  // becomes 973, 36 becomes 35 and 35 stays 35 because 35/36 is 0. A rate of 980 becomes the peak,
  // while 900 does not.
  const Case cases[] = {
      {1000, 0, 973},   {1000, 5000, 5000}, {35, 0, 35}, {36, 0, 35},
      {1000, 980, 980}, {1000, 900, 973},   {0, 0, 0},
  };
  for (const auto& c : cases) {
    *link->rates.lock() = RateWindow{};
    // With the window cleared, the whole counter value becomes this tick's rate.
    link->rx_bytes = c.rate;
    link->peak_rx_rate = c.peak;
    tick_links(registry, Clock::now());
    EXPECT_EQ(link->peak_rx_rate.load(), c.next_peak) << c.peak << " " << c.rate;
  }

  // Half its value after about 25 quiet ticks.
  link->peak_rx_rate = 1'000'000;
  // (35/36)^25 is about 0.49, so the peak ends near half its value.
  for (int i = 0; i < 25; ++i) tick_links(registry, Clock::now());
  EXPECT_NEAR(static_cast<double>(link->peak_rx_rate.load()), 500'000.0, 20'000.0);
}

TEST_F(TickLinksTest, ActiveFlowsByAgeAndBytes) {
  const auto flow = attach_flow(*link, FlowProto::tcp);
  const auto t0 = flow->created;
  EXPECT_EQ(link->new_flows.load(), 1u);

  struct Step {
    const char* what;
    std::uint64_t received;
    milliseconds age;
    std::uint32_t active;
  };
  // A flow counts as active while younger than 3 s, including when the clock is behind its
  // creation. It also counts when it received at least 16384 bytes since the previous tick.
  const Step steps[] = {
      {"young and idle", 0, milliseconds(2900), 1},
      {"clock behind creation", 0, milliseconds(-500), 1},
      {"three seconds old and idle", 0, milliseconds(3000), 0},
      {"16383 bytes", 16383, milliseconds(4000), 0},
      {"16384 bytes", 16384, milliseconds(5000), 1},
      {"idle again", 0, milliseconds(6000), 0},
  };
  for (const auto& s : steps) {
    flow->bytes += s.received;
    tick_links(registry, t0 + s.age);
    EXPECT_EQ(link->active_flows.load(), s.active) << s.what;
    EXPECT_EQ(link->new_flows.load(), 0u) << s.what;
    // Each tick stores the current total as seen, so the next tick measures only new bytes; that
    // is why the flow is idle again at 6 s.
    EXPECT_EQ(flow->seen_bytes.load(), flow->bytes.load()) << s.what;
  }
  detach_flow(*link, *flow);
}

// Records leave from anywhere in the list, and the ones that stay are still found afterwards.
TEST_F(TickLinksTest, DetachedFlowsLeaveAtOnce) {
  std::vector<std::unique_ptr<FlowActivity>> flows;
  for (int i = 0; i < 200; ++i) flows.push_back(attach_flow(*link, FlowProto::udp));
  for (std::size_t i = 0; i < flows.size(); i += 2) detach_flow(*link, *flows[i]);
  detach_flow(*link, *flows[0]);  // twice: nothing
  // The records at even positions are gone and the odd ones remain, each still found by the later
  // detach.
  EXPECT_EQ(link->flow_activity.lock()->size(), 100u);
  for (std::size_t i = 1; i < flows.size(); i += 2) detach_flow(*link, *flows[i]);
  auto records = link->flow_activity.lock();
  EXPECT_TRUE(records->empty());
  EXPECT_LE(records->capacity(), 64u) << "the room of the peak is given back";
}

}  // namespace
}  // namespace brindlemoor::net
