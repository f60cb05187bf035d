/*
 * Tests of how flows are given links. They cover the SipHash-2-4 keyed hash and the sticky map
 * from routing keys to link ids, with its fixed lifetime and size-triggered purge. They also cover
 * candidate filtering and the Router's choice among candidates. The Router reads the shared
 * registry on every pick, so tests change counters, health or settings between calls and watch the
 * next pick follow. apply_settings replaces the settings, and turning sticky off empties the map.
 */
#include "net/router.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/link_fixture.h"

namespace brindlemoor::net {
namespace {

using namespace std::chrono_literals;
using testing::add_link;
using testing::LinkSpec;

// A TCP flow to port 443 of the family under `key`.
DialRequest flow(RoutingKey key, IpFamily family = IpFamily::v4) {
  return {.transport = Transport::tcp, .family = family, .port = 443, .key = key};
}

RouterSettings switches(bool sticky, bool adaptive, bool ipv4_only = false) {
  RouterSettings settings;
  settings.sticky = sticky;
  settings.adaptive = adaptive;
  settings.ipv4_only = ipv4_only;
  return settings;
}

TEST(KeyedHash, MatchesTheReferenceVectors) {
  // The fifteen-byte message below holds the byte values 0 to 14 in order.
  const SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  EXPECT_EQ(siphash24(key, ""), 0x726fdb47dd0e0e31ULL);
  std::string fifteen(15, '\0');
  for (std::size_t i = 0; i < fifteen.size(); ++i) fifteen[i] = static_cast<char>(i);
  EXPECT_EQ(siphash24(key, fifteen), 0xa129ca6149be45e5ULL);
  EXPECT_NE(KeyedHash()("example.com"), KeyedHash()("example.com")) << "each map draws its own key";
}

TEST(StickyMap, AssignmentsExpireAfter600WholeSecondsAndAreNotRenewedByHits) {
  StickyMap map;
  const Instant t0{};
  map.remember("example.com", "eth0", t0);
  // The entry expires at exactly 600 s: 599.9 s still hits and 600 s misses, however often it was
  // looked up.
  EXPECT_EQ(map.lookup("example.com", t0 + 599900ms), "eth0");
  EXPECT_EQ(map.lookup("example.com", t0 + 600s), std::nullopt);
  EXPECT_EQ(map.lookup("other.org", t0), std::nullopt);

  // Remembering again replaces the link and restarts the lifetime from the new time, leaving one
  // entry for the key.
  map.remember("example.com", "wlan0", t0 + 600s);
  EXPECT_EQ(map.lookup("example.com", t0 + 1199s), "wlan0");
  EXPECT_EQ(map.size(), 1u);
}

TEST(StickyMap, PurgesExpiredEntriesOnlyFrom4096On) {
  StickyMap map;
  const Instant t0{};
  for (int i = 0; i < 4095; ++i) map.remember("old" + std::to_string(i), "eth0", t0);
  const Instant later = t0 + 600s;
  // This brings the map to 4096 entries without a purge; only the next remember, with the 4095 old
  // ones expired by then, removes them all.
  map.remember("young1", "eth0", later);
  EXPECT_EQ(map.size(), 4096u) << "4095 entries are below the purge size";
  map.remember("young2", "eth0", later);
  EXPECT_EQ(map.size(), 2u) << "every expired entry goes, the young one stays";
  EXPECT_EQ(map.lookup("young1", later), "eth0");

  StickyMap young;
  // All entries share one time and none has expired, so crossing the purge size removes nothing.
  for (int i = 0; i < 5001; ++i) young.remember("k" + std::to_string(i), "eth0", t0 + 599s);
  EXPECT_EQ(young.size(), 5001u) << "live assignments are never dropped";
  young.clear();
  EXPECT_EQ(young.size(), 0u);
}

TEST(Router, CandidatesAreUsableEnabledLinksOfTheFamily) {
  LinkRegistry registry;
  const std::vector<LinkSpec> specs = {
      {.id = "unknown"},
      {.id = "up", .state = HealthState::Up},
      {.id = "down", .state = HealthState::Down},
      {.id = "absent", .present = false, .state = HealthState::Up},
      {.id = "excluded"},
      {.id = "disabled"},
      {.id = "weighted"},
      {.id = "v6only", .ipv4 = std::nullopt, .ipv6 = "2001:db8::1", .ipv6_ok = true},
      {.id = "dual", .ipv6 = "2001:db8::2", .ipv6_ok = true},
      {.id = "v6unchecked", .ipv6 = "2001:db8::3", .ipv6_ok = false},
      {.id = "v6down", .ipv6 = "2001:db8::4", .state = HealthState::Down, .ipv6_ok = true},
  };
  for (const auto& spec : specs) add_link(registry, spec);
  RouterSettings settings;
  // Links without a settings entry get weight 5, as the candidate rows below show.
  settings.links["disabled"] = {.weight = 9, .enabled = false};
  settings.links["weighted"] = {.weight = 7, .enabled = true};
  const std::vector<std::string> exclude = {"excluded"};

  auto ids = [&](bool ipv6) {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    const DialRequest request = flow("example.com", ipv6 ? IpFamily::v6 : IpFamily::v4);
    // exclude drops links by id, as a retry does with the links already tried.
    for (const auto& c : link_candidates(links_snapshot(registry), request, exclude, settings)) {
      out.emplace_back(c.link->id, c.weight);
    }
    return out;
  };
  using Rows = std::vector<std::pair<std::string, std::uint32_t>>;
  // For IPv4, the Down, absent, excluded, disabled and IPv6-only links fall out. weighted keeps
  // its weight 7, and v6unchecked still serves IPv4.
  EXPECT_EQ(ids(false), (Rows{{"unknown", 5}, {"up", 5}, {"weighted", 7}, {"dual", 5}, {"v6unchecked", 5}}));
  // For IPv6, a candidate also needs an IPv6 address and ipv6_ok, and must not be Down.
  EXPECT_EQ(ids(true), (Rows{{"v6only", 5}, {"dual", 5}}));
}

TEST(Router, NoLinkForIpv6WhenIpv4Only) {
  auto registry = std::make_shared<LinkRegistry>();
  add_link(*registry, {.id = "dual", .ipv6 = "2001:db8::2", .ipv6_ok = true});
  Router router(registry, switches(false, true, true));
  // With ipv4_only set, no link is given for IPv6, even though dual could carry it.
  EXPECT_EQ(router.pick_link(flow("k", IpFamily::v6)), nullptr);
  EXPECT_FALSE(router.can_carry(IpFamily::v6));
  EXPECT_NE(router.pick_link(flow("k")), nullptr);
  EXPECT_TRUE(router.can_carry(IpFamily::v4));
  router.apply_settings(RouterSettings{});
  // Default settings lift the restriction again.
  EXPECT_NE(router.pick_link(flow("k", IpFamily::v6)), nullptr);
  EXPECT_TRUE(router.can_carry(IpFamily::v6));
}

TEST(Router, BalancesOnActiveAndNewFlowsAndPeakRates) {
  auto registry = std::make_shared<LinkRegistry>();
  auto a = add_link(*registry, {.id = "a"});
  auto b = add_link(*registry, {.id = "b"});
  Router router(registry, switches(false, false));
  EXPECT_EQ(router.pick_link(flow("k")), a) << "tie goes to the smaller id";
  a->new_flows = 1;
  EXPECT_EQ(router.pick_link(flow("k")), b) << "flows given since the tick count as load";
  b->active_flows = 1;
  // The load is now one each, a new flow against an active one, so the id tie-break returns a.
  EXPECT_EQ(router.pick_link(flow("k")), a);

  // Equal load; only the measured peaks tell them apart, and only with adaptive balancing.
  a->peak_rx_rate = 300000;
  b->peak_rx_rate = 8000000;
  // Without adaptive balancing the peaks are ignored, and the tie-break still picks a.
  EXPECT_EQ(router.pick_link(flow("k")), a);
  router.apply_settings(switches(false, true));
  // Adaptive balancing prefers b, the link with the higher measured receive peak.
  EXPECT_EQ(router.pick_link(flow("k")), b);
  EXPECT_EQ(router.sticky().size(), 0u) << "sticky off: nothing remembered";
}

TEST(Router, StickyKeysStayOnTheirLinkWhileItIsACandidate) {
  auto registry = std::make_shared<LinkRegistry>();
  auto a = add_link(*registry, {.id = "a"});
  auto b = add_link(*registry, {.id = "b"});
  Router router(registry, switches(true, false));

  // A key's first pick is balanced and then remembered.
  EXPECT_EQ(router.pick_link(flow("example.com")), a);
  a->active_flows = 100;
  EXPECT_EQ(router.pick_link(flow("example.com")), a) << "regardless of load";
  // Unassigned keys still balance, and a's 100 flows send other.org to b.
  EXPECT_EQ(router.pick_link(flow("other.org")), b);

  // A retry excludes the remembered link: the balanced choice replaces the assignment.
  const std::vector<std::string> tried = {"a"};
  EXPECT_EQ(router.pick_link(flow("example.com"), tried), b);
  a->active_flows = 0;
  // Once reassigned, the key stays on b even though a is idle again.
  EXPECT_EQ(router.pick_link(flow("example.com")), b);

  // A disabled link is never chosen, even when assigned; the key moves on.
  auto without_b = switches(true, false);
  without_b.links["b"] = {.weight = 5, .enabled = false};
  router.apply_settings(without_b);
  // With b disabled the key goes to a, and a is remembered in its place.
  EXPECT_EQ(router.pick_link(flow("example.com")), a);
  EXPECT_EQ(router.sticky().lookup("example.com"), "a");

  // An unusable link loses its keys the same way.
  router.apply_settings(switches(true, false));
  mark_probe_failed(*a);
  // Two failures leave a Down and so unusable; the key moves on to b.
  mark_probe_failed(*a);
  EXPECT_EQ(router.pick_link(flow("example.com")), b);

  // Switching sticky routing off forgets everything; switching it on again starts empty.
  router.apply_settings(switches(false, false));
  EXPECT_EQ(router.sticky().size(), 0u);
  EXPECT_EQ(router.pick_link(flow("example.com")), b);
  EXPECT_EQ(router.sticky().size(), 0u) << "sticky off: nothing remembered";
  router.apply_settings(switches(true, false));
  EXPECT_EQ(router.sticky().size(), 0u);
}

TEST(Router, NoCandidatesNoLink) {
  auto registry = std::make_shared<LinkRegistry>();
  Router router(registry, switches(true, false));
  EXPECT_EQ(router.pick_link(flow("example.com")), nullptr);
  // With no links at all, no family can be carried.
  EXPECT_FALSE(router.can_carry(IpFamily::v4));
  add_link(*registry, {.id = "down", .state = HealthState::Down});
  // A Down link is no candidate, so nothing is picked and nothing is remembered.
  EXPECT_EQ(router.pick_link(flow("example.com")), nullptr);
  EXPECT_FALSE(router.can_carry(IpFamily::v4));
  EXPECT_EQ(router.sticky().size(), 0u);
}

TEST(Router, CanCarryAsksOnlyAboutTheFamily) {
  auto registry = std::make_shared<LinkRegistry>();
  add_link(*registry, {.id = "a"});
  add_link(*registry, {.id = "v6unchecked", .ipv6 = "2001:db8::3", .ipv6_ok = false});
  auto without_a = switches(true, false);
  without_a.links["a"] = {.weight = 5, .enabled = false};
  // Disabling a leaves only v6unchecked.
  Router router(registry, without_a);

  // v6unchecked still carries IPv4 without any IPv6 check.
  EXPECT_TRUE(router.can_carry(IpFamily::v4));
  EXPECT_FALSE(router.can_carry(IpFamily::v6)) << "a link not yet proven for IPv6 does not count";
  without_a.links["v6unchecked"] = {.weight = 5, .enabled = false};
  router.apply_settings(without_a);
  EXPECT_FALSE(router.can_carry(IpFamily::v4)) << "disabled links do not count";
}

}  // namespace
}  // namespace brindlemoor::net
