/*
 * Unit tests of single links and the registry that holds them. Covered are lookups in list order,
 * the wrapping byte total, the health state driven by probe results, usability, IPv6 readiness,
 * per-protocol flow leases and the words for states and kinds. Links are built directly and
 * appended in call order, so no interface discovery takes part. present_info yields a present link
 * with one IPv4 address and no IPv6.
 */
#include "net/links.h"

#include <gtest/gtest.h>

#include <limits>

namespace brindlemoor::net {
namespace {

std::shared_ptr<Link> add_link(LinkRegistry& registry, std::string id, LinkInfo info = {}) {
  auto link = std::make_shared<Link>(std::move(id), std::move(info));
  // Appending keeps the call order, which the snapshot comparisons rely on.
  registry.links.write()->push_back(link);
  return link;
}

LinkInfo present_info(std::uint32_t if_index) {
  LinkInfo info;
  info.if_index = if_index;
  info.ipv4 = asio::ip::make_address_v4("192.0.2.10");
  info.present = true;
  return info;
}

TEST(LinkRegistryTest, EmptyRegistryHasNothing) {
  LinkRegistry registry;
  EXPECT_TRUE(links_snapshot(registry).empty());
  EXPECT_TRUE(present_links(registry).empty());
  EXPECT_EQ(find_link(registry, "eth0"), nullptr);
  EXPECT_EQ(default_link(registry), nullptr);
  EXPECT_EQ(total_link_bytes(registry), 0u);
}

TEST(LinkRegistryTest, LookupsFollowRegistryOrderAndPresence) {
  LinkRegistry registry;
  LinkInfo gone = present_info(2);
  gone.present = false;
  auto a = add_link(registry, "eth0", gone);
  auto b = add_link(registry, "wlan0", present_info(3));
  // The id differs from "eth0" only by a trailing space; lookup matches ids exactly, case
  // included, so these are distinct keys.
  auto c = add_link(registry, "eth0 ", present_info(4));

  EXPECT_EQ(links_snapshot(registry), (std::vector{a, b, c}));
  EXPECT_EQ(present_links(registry), (std::vector{b, c}));
  EXPECT_EQ(find_link(registry, "eth0"), a);
  EXPECT_EQ(find_link(registry, "eth0 "), c);
  EXPECT_EQ(find_link(registry, "ETH0"), nullptr);

  // Index 0 means "not found yet", even when a link happens to carry index 0.
  add_link(registry, "odd", LinkInfo{});
  // default_index is still 0, so not even the link whose if_index is 0 is returned.
  EXPECT_EQ(default_link(registry), nullptr);
  registry.default_index = 3;
  // 3 is the if_index of wlan0.
  EXPECT_EQ(default_link(registry), b);
  registry.default_index = 99;
  // An index that matches no link gives null, not some other link.
  EXPECT_EQ(default_link(registry), nullptr);
}

TEST(LinkRegistryTest, TotalBytesWrapsAround) {
  LinkRegistry registry;
  auto a = add_link(registry, "a");
  auto b = add_link(registry, "b");
  a->rx_bytes = std::numeric_limits<std::uint64_t>::max();
  a->tx_bytes = 5;
  b->rx_bytes = 10;
  // The sum wraps modulo 2^64: max + 5 is 4, and adding 10 gives 14.
  EXPECT_EQ(total_link_bytes(registry), 14u);
}

TEST(LinkHealthTest, ProbeTransitions) {
  Link link("eth0", present_info(2));
  EXPECT_EQ(link.health.get(), LinkHealth{});

  mark_probe_ok(link, 42);
  // The expected value reads latency, failure count, IPv6 flag and state, in that order.
  EXPECT_EQ(link.health.get(), (LinkHealth{42, 0, false, HealthState::Up}));

  // One failure keeps Up and the latency; the second makes it Down and drops the latency.
  mark_probe_failed(link);
  EXPECT_EQ(link.health.get(), (LinkHealth{42, 1, false, HealthState::Up}));
  mark_probe_failed(link);
  EXPECT_EQ(link.health.get(), (LinkHealth{std::nullopt, 2, false, HealthState::Down}));
  mark_probe_failed(link);
  EXPECT_EQ(link.health.get(), (LinkHealth{std::nullopt, 3, false, HealthState::Down}));

  mark_probe_ok(link, 7);
  // One success clears the failure count and returns to Up with the new latency.
  EXPECT_EQ(link.health.get(), (LinkHealth{7, 0, false, HealthState::Up}));

  // A first failure from Unknown stays Unknown.
  Link fresh("eth1", present_info(3));
  mark_probe_failed(fresh);
  // From Unknown, a single failure does not decide the state.
  EXPECT_EQ(fresh.health.get().state, HealthState::Unknown);

  set_ipv6_ok(link, true);
  EXPECT_TRUE(link.health.get().ipv6_ok);
  // Setting the IPv6 flag leaves the probe state as it was.
  EXPECT_EQ(link.health.get().state, HealthState::Up);
}

TEST(LinkHealthTest, UsabilityAndIpv6Readiness) {
  struct Case {
    bool present;
    HealthState state;
    bool usable;
  };
  // A link is usable when it is present and not Down; Unknown counts as usable, and absence
  // overrides an Up state.
  for (const Case c : {Case{true, HealthState::Unknown, true}, Case{true, HealthState::Up, true},
                       Case{true, HealthState::Down, false}, Case{false, HealthState::Unknown, false},
                       Case{false, HealthState::Up, false}}) {
    LinkInfo info = present_info(2);
    info.present = c.present;
    Link link("eth0", info);
    link.health.lock()->state = c.state;
    EXPECT_EQ(is_usable(link), c.usable) << c.present << " " << health_word(c.state);
  }

  Link v4_only("eth0", present_info(2));
  set_ipv6_ok(v4_only, true);
  // The passed IPv6 probe alone is not enough; readiness also needs an IPv6 address on the link.
  EXPECT_FALSE(ipv6_ready(v4_only));

  LinkInfo dual = present_info(2);
  dual.ipv6 = asio::ip::make_address_v6("2001:db8::5");
  Link link("eth1", dual);
  EXPECT_FALSE(ipv6_ready(link));
  set_ipv6_ok(link, true);
  EXPECT_TRUE(ipv6_ready(link));
}

TEST(LinkLeaseTest, CountsOpenFlowsPerProtocolUntilReleased) {
  auto link = std::make_shared<Link>("eth0", present_info(2));
  // open reads the counter slot that proto_index picks for a protocol.
  auto open = [&](FlowProto p) { return link->open_flows[proto_index(p)].load(); };
  {
    LinkLease tcp(link, FlowProto::tcp);
    EXPECT_EQ(open(FlowProto::tcp), 1u);
    EXPECT_EQ(open(FlowProto::udp), 0u);
    // new_flows counts leases granted since the last tick, not leases still open.
    EXPECT_EQ(link->new_flows.load(), 1u);
    {
      LinkLease udp(link, FlowProto::udp);
      EXPECT_EQ(open(FlowProto::udp), 1u);

      // Moving keeps one count; assigning over a live lease releases the overwritten one.
      LinkLease moved(std::move(udp));
      // The moved-from lease gives up its count rather than keeping a second one.
      EXPECT_EQ(open(FlowProto::udp), 1u);
      LinkLease other(link, FlowProto::tcp);
      EXPECT_EQ(open(FlowProto::tcp), 2u);
      // Assignment releases other's own TCP count and then takes over the UDP count from moved.
      other = std::move(moved);
      EXPECT_EQ(open(FlowProto::tcp), 1u);
      EXPECT_EQ(open(FlowProto::udp), 1u);
      EXPECT_EQ(other.proto(), FlowProto::udp);
    }
    // Of the three leases leaving scope, only other still holds a count, so UDP drops to zero and
    // the outer TCP lease remains.
    EXPECT_EQ(open(FlowProto::udp), 0u);
    EXPECT_EQ(open(FlowProto::tcp), 1u);

    tcp.add_rx(100);
    tcp.add_tx(30);
    EXPECT_EQ(link->rx_bytes.load(), 100u);
    EXPECT_EQ(link->tx_bytes.load(), 30u);
    // The flow's own record counts received bytes only: 100, not 130.
    EXPECT_EQ(tcp.activity()->bytes.load(), 100u);
  }
  EXPECT_EQ(open(FlowProto::tcp), 0u);
  // Three leases were opened in all: tcp, udp and other.
  EXPECT_EQ(link->new_flows.load(), 3u);  // new_flows is only reset by the tick

  // Every record is gone with its lease, without waiting for a tick.
  EXPECT_TRUE(link->flow_activity.lock()->empty());
}

TEST(LinkWordsTest, Words) {
  EXPECT_EQ(health_word(HealthState::Unknown), "unknown");
  EXPECT_EQ(health_word(HealthState::Up), "up");
  EXPECT_EQ(health_word(HealthState::Down), "down");
  EXPECT_EQ(kind_word(LinkKind::wifi), "wifi");
  EXPECT_EQ(kind_word(LinkKind::ethernet), "ethernet");
  EXPECT_EQ(kind_word(LinkKind::cellular), "cellular");
  EXPECT_EQ(kind_word(LinkKind::phone), "phone");
  EXPECT_EQ(kind_word(LinkKind::other), "other");
}

}  // namespace
}  // namespace brindlemoor::net
