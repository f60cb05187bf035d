// Link discovery against real interfaces: the uplinks of a test namespace.

#include <gtest/gtest.h>
#include <net/if.h>

#include <chrono>
#include <thread>

#include "net/links.h"
#include "support/netns.h"
#include "support/patience.h"

namespace brindlemoor::net {
namespace {

using brindlemoor::testing::Topology;
using brindlemoor::testing::TopologyOptions;

class LinksNetnsTest : public ::testing::Test {
 protected:
  explicit LinksNetnsTest(bool ipv6 = true) : topology_(TopologyOptions{"lk", 2, ipv6}) {}

  // Refreshes from inside the client namespace, as the blocking thread of the program would.
  void refresh() {
    topology_.client().run([&] { refresh_links(registry_); });
  }
  // The kernel reports carrier and operational-state changes a moment later; refresh until `done` holds, for
  // at most a few seconds.
  template <class Pred>
  bool refresh_until(Pred done) {
    return brindlemoor::testing::wait_for(
               "the condition",
               [&] {
                 refresh();
                 return done();
               },
               std::chrono::seconds(5))
        .held;
  }
  std::uint32_t index_of(const std::string& name) {
    return topology_.client().run([&] { return ::if_nametoindex(name.c_str()); });
  }
  // A new veth is operationally up only once the kernel got round to it.
  bool refresh_until_present(std::size_t count) {
    return refresh_until([&] { return present_links(registry_).size() == count; });
  }
  std::shared_ptr<Link> link(int k) { return find_link(registry_, topology_.uplink(k).name); }

  Topology topology_;
  LinkRegistry registry_;
};

TEST_F(LinksNetnsTest, DiscoversBothUplinks) {
  ASSERT_TRUE(refresh_until_present(2));

  // Loopback is no link; the uplinks come in the kernel's order.
  const auto links = links_snapshot(registry_);
  ASSERT_EQ(links.size(), 2u);
  for (int k = 1; k <= 2; ++k) {
    const auto& up = topology_.uplink(k);
    ASSERT_EQ(links[k - 1]->id, up.name);
    const LinkInfo info = link_info(*links[k - 1]);
    EXPECT_EQ(info.name, up.name);
    EXPECT_EQ(info.description, "");  // a veth has no physical device to describe
    EXPECT_EQ(info.kind, LinkKind::ethernet);
    EXPECT_EQ(info.if_index, index_of(up.name));
    EXPECT_EQ(info.ipv4, asio::ip::make_address_v4(up.ipv4));
    EXPECT_EQ(info.ipv6, asio::ip::make_address_v6(up.ipv6));
    EXPECT_EQ(info.gateway, up.gateway4);
    EXPECT_TRUE(info.present);
    EXPECT_TRUE(info.speed_bps.has_value());
    EXPECT_EQ(links[k - 1]->health.get(), LinkHealth{});
  }
  // Uplink 1 has the lower default-route metric.
  EXPECT_EQ(registry_.default_index.load(), index_of(topology_.uplink(1).name));
  EXPECT_EQ(default_link(registry_), links[0]);
}

TEST_F(LinksNetnsTest, DownedLinkIsNotPresentAndKeepsItsCounters) {
  ASSERT_TRUE(refresh_until_present(2));
  auto up1 = link(1);
  ASSERT_TRUE(up1);
  up1->rx_bytes = 1234;
  up1->tx_bytes = 99;
  mark_probe_ok(*up1, 15);
  const LinkInfo before = link_info(*up1);

  // Administratively down: a veth has no connector, so it is no candidate and only loses its presence; the
  // default route moves to the other uplink.
  topology_.set_up(1, false);
  ASSERT_TRUE(refresh_until([&] { return !link_info(*up1).present; }));
  LinkInfo expected = before;
  expected.present = false;
  EXPECT_EQ(link_info(*up1), expected);
  EXPECT_EQ(up1->health.get(), LinkHealth{}) << "a link that is gone is not shown as up";
  EXPECT_EQ(up1->rx_bytes.load(), 1234u);
  EXPECT_EQ(up1->tx_bytes.load(), 99u);
  EXPECT_EQ(registry_.default_index.load(), index_of(topology_.uplink(2).name));
  EXPECT_FALSE(is_usable(*up1));
  EXPECT_EQ(present_links(registry_), std::vector{link(2)});

  // Back up: the same link, present again with its health reset.
  topology_.set_up(1, true);
  ASSERT_TRUE(refresh_until([&] { return link_info(*up1).present; }));
  EXPECT_EQ(link(1), up1);
  EXPECT_EQ(link_info(*up1), before);
  EXPECT_EQ(up1->health.get(), LinkHealth{});
  EXPECT_EQ(up1->rx_bytes.load(), 1234u);
  EXPECT_EQ(registry_.default_index.load(), index_of(topology_.uplink(1).name));
}

TEST_F(LinksNetnsTest, LostCarrierAndVanishedLinks) {
  ASSERT_TRUE(refresh_until_present(2));
  auto up2 = link(2);
  ASSERT_TRUE(up2);
  up2->rx_bytes = 4321;

  // The far end goes away: the device stays up but is no longer operationally up.
  topology_.set_carrier(2, false);
  EXPECT_TRUE(refresh_until([&] { return !link_info(*up2).present; }));
  EXPECT_EQ(up2->rx_bytes.load(), 4321u);
  topology_.set_carrier(2, true);
  EXPECT_TRUE(refresh_until([&] { return link_info(*up2).present; }));

  // The device disappears: still listed, not present, counters kept.
  const LinkInfo before = link_info(*up2);
  topology_.remove(2);
  refresh();
  ASSERT_EQ(links_snapshot(registry_).size(), 2u);
  EXPECT_EQ(link(2), up2);
  LinkInfo expected = before;
  expected.present = false;
  EXPECT_EQ(link_info(*up2), expected);
  EXPECT_EQ(up2->rx_bytes.load(), 4321u);
  EXPECT_TRUE(link_info(*link(1)).present);
}

TEST_F(LinksNetnsTest, LinkAddedLaterIsAppended) {
  ASSERT_TRUE(refresh_until_present(2));
  const auto& up3 = topology_.add_uplink(false);
  ASSERT_TRUE(refresh_until_present(3));
  const auto links = links_snapshot(registry_);
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[2]->id, up3.name);
  const LinkInfo info = link_info(*links[2]);
  EXPECT_EQ(info.ipv4, asio::ip::make_address_v4(up3.ipv4));
  EXPECT_FALSE(info.ipv6);
  EXPECT_TRUE(info.present);
}

class LinksNetnsIpv4OnlyTest : public LinksNetnsTest {
 protected:
  LinksNetnsIpv4OnlyTest() : LinksNetnsTest(false) {}
};

TEST_F(LinksNetnsIpv4OnlyTest, NoGlobalIpv6WithoutAnIpv6Gateway) {
  ASSERT_TRUE(refresh_until_present(2));
  for (int k = 1; k <= 2; ++k) {
    const LinkInfo info = link_info(*link(k));
    EXPECT_TRUE(info.ipv4) << k;
    EXPECT_FALSE(info.ipv6) << k;
  }
}

}  // namespace
}  // namespace brindlemoor::net
