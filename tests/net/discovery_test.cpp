/*
 * Tests interface discovery. classify_interface turns one sys::InterfaceRecord into a candidate
 * link or drops it, find_own_adapter picks the program's own adapter from a list, and
 * refresh_links merges a listing into a LinkRegistry. FakeInterfaces supplies the listing per
 * case: its list, default_index and connectors entries are set directly, and connector_queries
 * counts how often connector state was asked for. The refresh tests check that a link keeps its
 * identity and counters while absent, that health resets only on address or presence changes, and
 * that a failed listing leaves the registry as it was while the log gives the reason.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "net/links.h"
#include "support/capture_logger.h"
#include "support/fake_interfaces.h"

namespace brindlemoor::net {
namespace {

using asio::ip::make_address_v4;
using asio::ip::make_address_v6;
using testing::ethernet;
using testing::FakeInterfaces;

TEST(ClassifyInterfaceTest, BuildsTheCandidate) {
  FakeInterfaces source;
  auto r = ethernet("eth0", 4);
  r.friendly_name = "Office";
  r.description = "Intel Ethernet";
  r.ipv4_addresses = {{make_address_v4("169.254.3.3"), 16}, {make_address_v4("192.0.2.7"), 24}};
  r.ipv6_addresses = {{make_address_v6("fe80::1"), 64},
                      {make_address_v6("fd00::1"), 64},
                      {make_address_v6("2001:db8::7"), 64},
                      {make_address_v6("2001:db8::8"), 64}};
  r.gateway = sys::InterfaceGateways{{make_address_v4("0.0.0.0"), make_address_v4("192.0.2.1")},
                                     {make_address_v6("::"), make_address_v6("fe80::1")}};
  r.transmit_speed_bps = 100;

  auto c = classify_interface(r, source);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, "eth0");
  // Positional fields as the later checks name them: speed, name, description, gateway, kind, the
  // interface index, ipv4, ipv6 and present.
  EXPECT_EQ(c->info, (LinkInfo{100, "Office", "Intel Ethernet", "192.0.2.1", LinkKind::ethernet, 4,
                               make_address_v4("192.0.2.7"), make_address_v6("2001:db8::7"), true}));
  // An interface that is up is kept without a connector query.
  EXPECT_EQ(source.connector_queries, 0);

  // Without a friendly name or description; the receive speed wins over the transmit speed.
  r.friendly_name.reset();
  r.description.reset();
  r.receive_speed_bps = 1000;
  c = classify_interface(r, source);
  // With no friendly name the adapter id becomes the name, and a missing description becomes empty
  // text.
  EXPECT_EQ(c->info.name, "eth0");
  EXPECT_EQ(c->info.description, "");
  // Receive speed 1000 is taken over transmit speed 100.
  EXPECT_EQ(c->info.speed_bps, 1000u);

  // Only IPv6 gateways: the gateway text is the canonical IPv6 form.
  r.gateway = sys::InterfaceGateways{{}, {make_address_v6("2001:0db8:0:0:0:0:0:0001")}};
  c = classify_interface(r, source);
  EXPECT_EQ(c->info.gateway, "2001:db8::1");
  EXPECT_FALSE(c->info.ipv4);
  EXPECT_TRUE(c->info.present);
}

TEST(ClassifyInterfaceTest, AddressesNeedAGatewayOfTheirFamily) {
  FakeInterfaces source;
  // Each case supplies addresses and gateways and states which families survive; a family counts
  // only with a usable address and a specified gateway of that family.
  struct Case {
    const char* what;
    std::vector<sys::InterfaceAddressV4> v4;
    std::vector<sys::InterfaceAddressV6> v6;
    std::optional<sys::InterfaceGateways> gateway;
    bool has_v4;
    bool has_v6;
  };
  const auto v4 = make_address_v4("192.0.2.9");
  const auto v6 = make_address_v6("2001:db8::9");
  const auto gw4 = make_address_v4("192.0.2.1");
  const auto gw6 = make_address_v6("fe80::1");
  const Case cases[] = {
      {"no gateway record", {{v4, 24}}, {{v6, 64}}, std::nullopt, false, false},
      {"v4 gateway only", {{v4, 24}}, {{v6, 64}}, sys::InterfaceGateways{{gw4}, {}}, true, false},
      {"v6 gateway only", {{v4, 24}}, {{v6, 64}}, sys::InterfaceGateways{{}, {gw6}}, false, true},
      {"unspecified gateways",
       {{v4, 24}},
       {{v6, 64}},
       sys::InterfaceGateways{{make_address_v4("0.0.0.0")}, {make_address_v6("::")}},
       false,
       false},
      {"link-local v4 only",
       {{make_address_v4("169.254.1.1"), 16}},
       {},
       sys::InterfaceGateways{{gw4}, {}},
       false,
       false},
      {"0.0.0.0 address",
       {{make_address_v4("0.0.0.0"), 0}, {v4, 24}},
       {},
       sys::InterfaceGateways{{gw4}, {}},
       true,
       false},
      {"no global v6",
       {},
       {{make_address_v6("fe80::9"), 64}, {make_address_v6("fc00::9"), 7}},
       sys::InterfaceGateways{{}, {gw6}},
       false,
       false},
      {"3fff:: is global",
       {},
       {{make_address_v6("3fff::1"), 64}},
       sys::InterfaceGateways{{}, {gw6}},
       false,
       true},
  };
  for (const auto& c : cases) {
    auto r = ethernet("eth0", 4);
    r.ipv4_addresses = c.v4;
    r.ipv6_addresses = c.v6;
    r.gateway = c.gateway;
    source.connectors[4] = true;  // keep the record whatever its presence
    auto candidate = classify_interface(r, source);
    ASSERT_TRUE(candidate) << c.what;
    EXPECT_EQ(candidate->info.ipv4.has_value(), c.has_v4) << c.what;
    EXPECT_EQ(candidate->info.ipv6.has_value(), c.has_v6) << c.what;
    // Presence follows from having at least one surviving family.
    EXPECT_EQ(candidate->info.present, c.has_v4 || c.has_v6) << c.what;
  }

  // Addresses and a gateway on an interface that is not operationally up: not present.
  auto down = ethernet("eth0", 4);
  down.oper_up = false;
  // The connector set inside the loop is still in place, so the down interface is kept as a
  // candidate rather than dropped.
  auto candidate = classify_interface(down, source);
  ASSERT_TRUE(candidate);
  EXPECT_FALSE(candidate->info.present);
  // The IPv4 address is still recorded; only present turns false.
  EXPECT_TRUE(candidate->info.ipv4);
}

TEST(ClassifyInterfaceTest, Kinds) {
  FakeInterfaces source;
  struct Case {
    std::uint32_t type;
    const char* description;
    LinkKind kind;
  };
  // A phone description turns even type codes that otherwise map to other, wifi or cellular into
  // phone; a Bluetooth description leaves type 6 as ethernet.
  const Case cases[] = {
      {6, "", LinkKind::ethernet},
      {62, "", LinkKind::ethernet},
      {69, "", LinkKind::ethernet},
      {117, "", LinkKind::ethernet},
      {71, "", LinkKind::wifi},
      {237, "", LinkKind::cellular},
      {243, "", LinkKind::cellular},
      {244, "", LinkKind::cellular},
      {1, "", LinkKind::other},
      {24, "", LinkKind::other},
      {131, "", LinkKind::other},
      {6, "Remote NDIS based Internet Sharing Device", LinkKind::phone},
      {1, "usb RNDIS", LinkKind::phone},
      {71, "Apple Mobile Device Ethernet", LinkKind::phone},
      {6, "iPhone (ipheth)", LinkKind::phone},
      {243, "ANDROID modem", LinkKind::phone},
      {6, "Bluetooth Device (Personal Area Network)", LinkKind::ethernet},
  };
  for (const auto& c : cases) {
    auto r = ethernet("x", 9);
    r.if_type = c.type;
    r.description = c.description;
    auto candidate = classify_interface(r, source);
    ASSERT_TRUE(candidate) << c.type << " " << c.description;
    EXPECT_EQ(candidate->info.kind, c.kind) << c.type << " " << c.description;
  }
}

TEST(ClassifyInterfaceTest, WhichInterfacesQualify) {
  struct Case {
    const char* what;
    std::uint32_t type;
    const char* description;
    bool up;
    std::optional<bool> connector;  // absent: the query fails
    bool kept;
  };
  // An interface that is up is kept whatever its kind. A down one is kept only with a connector,
  // and only as ethernet, wifi or phone; down Bluetooth ethernet and down other are dropped even
  // with one.
  const Case cases[] = {
      {"present ethernet", 6, "", true, std::nullopt, true},
      {"down ethernet with a connector", 6, "", false, true, true},
      {"down ethernet without a connector", 6, "", false, false, false},
      {"down ethernet, query failed", 6, "", false, std::nullopt, false},
      {"down wifi with a connector", 71, "", false, true, true},
      {"down phone with a connector", 1, "RNDIS", false, true, true},
      {"present other", 1, "", true, std::nullopt, true},
      {"down other with a connector", 1, "", false, true, false},
      {"down bluetooth ethernet with a connector", 6, "Bluetooth PAN", false, true, false},
      {"present bluetooth ethernet", 6, "Bluetooth PAN", true, std::nullopt, true},
  };
  for (const auto& c : cases) {
    // A fresh source per case, so a connector entry never carries over to the next case.
    FakeInterfaces source;
    // Index 9 matches the ethernet("x", 9) record built below.
    if (c.connector) source.connectors[9] = *c.connector;
    auto r = ethernet("x", 9);
    r.if_type = c.type;
    r.description = c.description;
    r.oper_up = c.up;
    EXPECT_EQ(classify_interface(r, source).has_value(), c.kept) << c.what;
  }
}

TEST(ClassifyInterfaceTest, DropsLoopbackAndTheOwnAdapter) {
  FakeInterfaces source;
  auto loop = ethernet("lo", 1);
  loop.loopback = true;
  auto by_name = ethernet("Brindlemoor", 20);
  auto by_friendly = ethernet("tun7", 21);
  by_friendly.friendly_name = "Brindlemoor";
  auto by_address = ethernet("tun8", 22);
  by_address.ipv4_addresses.push_back({make_address_v4("10.77.0.1"), 24});
  auto other_case = ethernet("brindlemoor", 23);
  auto longer = ethernet("Brindlemoor2", 24);

  // Loopback is dropped. So is an adapter whose id or friendly name equals Brindlemoor, and one
  // holding 10.77.0.1. The lowercase and longer names are kept, so the name match is exact and
  // case-sensitive.
  EXPECT_FALSE(classify_interface(loop, source));
  EXPECT_FALSE(classify_interface(by_name, source));
  EXPECT_FALSE(classify_interface(by_friendly, source));
  EXPECT_FALSE(classify_interface(by_address, source));
  EXPECT_TRUE(classify_interface(other_case, source));
  EXPECT_TRUE(classify_interface(longer, source));

  // The own-adapter lookup ignores the loopback flag and keeps list order.
  by_address.loopback = true;
  // loop and other_case do not match; by_address matches despite its loopback flag and comes
  // before by_name, so tun8 is found.
  auto found = find_own_adapter({loop, other_case, by_address, by_name});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->adapter_name, "tun8");
  // No matching adapter, or an empty list, gives nothing.
  EXPECT_FALSE(find_own_adapter({loop, other_case}));
  EXPECT_FALSE(find_own_adapter({}));
}

class RefreshLinksTest : public ::testing::Test {
 protected:
  LinkRegistry registry;
  FakeInterfaces source;
};

TEST_F(RefreshLinksTest, AddsLinksInOrderAndFindsTheDefault) {
  auto lo = ethernet("lo", 1);
  lo.loopback = true;
  // lo is dropped; eth1 and eth0 are kept in listing order, not index order.
  source.list = std::vector{lo, ethernet("eth1", 3), ethernet("eth0", 2)};
  source.default_index = 2u;
  refresh_links(registry, source);

  auto links = links_snapshot(registry);
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0]->id, "eth1");
  EXPECT_EQ(links[1]->id, "eth0");
  EXPECT_EQ(link_info(*links[1]).ipv4, make_address_v4("192.0.2.2"));
  EXPECT_EQ(registry.default_index.load(), 2u);
  EXPECT_EQ(default_link(registry), links[1]);

  // A failed lookup, or a default interface that is no candidate, leaves the index alone.
  source.default_index = fail(ErrorKind::not_found, "no default route");
  refresh_links(registry, source);
  EXPECT_EQ(registry.default_index.load(), 2u);
  source.default_index = 1u;  // the loopback interface
  refresh_links(registry, source);
  EXPECT_EQ(registry.default_index.load(), 2u);
  // Index 3 is eth1, a candidate, so the default moves; changing the default adds or removes no
  // link.
  source.default_index = 3u;
  refresh_links(registry, source);
  EXPECT_EQ(registry.default_index.load(), 3u);
  EXPECT_EQ(links_snapshot(registry).size(), 2u);
}

TEST_F(RefreshLinksTest, VanishedLinksStayWithTheirCountersAndComeBackReset) {
  source.list = std::vector{ethernet("eth0", 2), ethernet("eth1", 3)};
  refresh_links(registry, source);
  auto eth0 = find_link(registry, "eth0");
  // Counters and a probe result are set before eth0 vanishes, so the test can see what survives.
  eth0->rx_bytes = 500;
  eth0->peak_rx_rate = 77;
  mark_probe_ok(*eth0, 12);
  const LinkInfo before = link_info(*eth0);

  source.list = std::vector{ethernet("eth1", 3)};
  refresh_links(registry, source);
  LinkInfo expected = before;
  expected.present = false;
  // Vanishing only turns present off; the rest of the info stays as last seen.
  EXPECT_EQ(link_info(*eth0), expected);
  EXPECT_EQ(eth0->health.get(), LinkHealth{}) << "a link that is not there is not shown as up";
  EXPECT_EQ(eth0->rx_bytes.load(), 500u);
  // eth0 keeps its place at the front of the snapshot while absent.
  EXPECT_EQ(links_snapshot(registry).front(), eth0);

  // Back with the same addresses: the same link, present again, health reset, counters kept.
  source.list = std::vector{ethernet("eth1", 3), ethernet("eth0", 2)};
  refresh_links(registry, source);
  // find_link returns the same object, so holders of the old pointer see the link come back.
  EXPECT_EQ(find_link(registry, "eth0"), eth0);
  EXPECT_EQ(link_info(*eth0), before);
  EXPECT_EQ(eth0->health.get(), LinkHealth{});
  EXPECT_EQ(eth0->rx_bytes.load(), 500u);
  EXPECT_EQ(eth0->peak_rx_rate.load(), 77u);
  EXPECT_EQ(links_snapshot(registry).size(), 2u);

  // An empty list makes every known link not present.
  source.list = std::vector<sys::InterfaceRecord>{};
  refresh_links(registry, source);
  EXPECT_TRUE(present_links(registry).empty());
  EXPECT_EQ(links_snapshot(registry).size(), 2u);
}

TEST_F(RefreshLinksTest, HealthResetsOnlyWhenAddressesOrPresenceChange) {
  source.list = std::vector{ethernet("eth0", 2)};
  refresh_links(registry, source);
  auto eth0 = find_link(registry, "eth0");
  // An Up health with latency 30; each case checks whether the refresh replaces it with the
  // default LinkHealth.
  const LinkHealth probed{30, 0, true, HealthState::Up};

  struct Case {
    const char* what;
    void (*change)(sys::InterfaceRecord&);
    bool reset;
    bool lost = false;  // an address of the interface went
  };
  // Only a changed, gained or lost family address resets health; description, name, speed, type,
  // index and gateway do not. Dropping the second IPv4 address keeps the link's own address, so
  // health stays, but address_losses still rises by one.
  const Case cases[] = {
      {"nothing", [](sys::InterfaceRecord&) {}, false},
      {"description", [](sys::InterfaceRecord& r) { r.description = "new"; }, false},
      {"name, speed, type and index",
       [](sys::InterfaceRecord& r) {
         r.friendly_name = "Renamed";
         r.receive_speed_bps = 5;
         r.if_type = 71;
         r.if_index = 12;
       },
       false},
      {"gateway", [](sys::InterfaceRecord& r) { r.gateway->ipv4 = {make_address_v4("192.0.2.254")}; }, false},
      {"ipv4 address",
       [](sys::InterfaceRecord& r) { r.ipv4_addresses[0].address = make_address_v4("192.0.2.99"); }, true,
       true},
      {"second ipv4 address gone",  // the link's address stays, flows dialled from the other one cannot
       [](sys::InterfaceRecord& r) { r.ipv4_addresses.resize(1); }, false, true},
      {"ipv6 address gained",
       [](sys::InterfaceRecord& r) {
         r.ipv6_addresses = {{make_address_v6("2001:db8::2"), 64}};
         r.gateway->ipv6 = {make_address_v6("fe80::1")};
       },
       true},
  };
  for (const auto& c : cases) {
    // Start each case from the base interface, then apply the change.
    auto base = ethernet("eth0", 2);
    // A second IPv4 address, so a case can drop it while the link keeps its first address.
    base.ipv4_addresses.push_back({make_address_v4("192.0.2.77"), 24});
    source.list = std::vector{base};
    // Refreshing with the base first makes every case start from the same info before health is
    // set.
    refresh_links(registry, source);
    *eth0->health.lock() = probed;
    // address_losses only grows here, so each case compares the difference.
    const std::uint32_t losses = eth0->address_losses.load();

    auto r = base;
    c.change(r);
    source.list = std::vector{r};
    refresh_links(registry, source);
    EXPECT_EQ(eth0->health.get(), c.reset ? LinkHealth{} : probed) << c.what;
    // The stored info must equal what classify_interface makes of the same record.
    EXPECT_EQ(link_info(*eth0), classify_interface(r, source)->info) << c.what;
    EXPECT_EQ(eth0->address_losses.load() - losses, c.lost ? 1u : 0u) << c.what;
    EXPECT_EQ(holds_address(*eth0, make_address_v4("192.0.2.77")), r.ipv4_addresses.size() > 1) << c.what;
  }

  // Presence lost while the interface is still listed (down, connector in place).
  *eth0->health.lock() = probed;
  auto down = ethernet("eth0", 2);
  down.oper_up = false;
  // The connector keeps the down record as a candidate, so the same link is updated; it turns not
  // present, and that presence change resets health.
  source.connectors[2] = true;
  source.list = std::vector{down};
  refresh_links(registry, source);
  EXPECT_FALSE(link_info(*eth0).present);
  EXPECT_EQ(eth0->health.get(), LinkHealth{});
}

// Every descriptor the program may have is taken while it lives.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    std::size_t open = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
    rlimit low = saved_;
    low.rlim_cur = open + 8;
    ::setrlimit(RLIMIT_NOFILE, &low);
    // Opening stops at the first failure; each descriptor opened is kept in held_ so the
    // destructor can close it.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
  }
  // Closes the held descriptors before restoring the saved limit.
  ~DescriptorsExhausted() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // Copying would let two objects close the same descriptors.
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

// A listing that fails says nothing about the links, which stay as they were; the log says why, and names
// what the program ran out of when that was the reason.
TEST_F(RefreshLinksTest, FailedListingKeepsTheRegistryAndNamesAShortage) {
  brindlemoor::testing::CaptureLogger logger;
  source.list = std::vector{ethernet("eth0", 2)};
  refresh_links(registry, source);
  // A listing that fails with a plain error.
  source.list = fail(ErrorKind::other, "netlink broke");
  refresh_links(registry, source);
  EXPECT_EQ(present_links(registry).size(), 1u);

  {
    // The OS source lists interfaces while descriptors are exhausted, so its failure is a real
    // shortage; the failed result is kept after the descriptors return.
    const DescriptorsExhausted exhausted;
    source.list = sys::os_interface_source()->list_interfaces();
  }
  ASSERT_FALSE(source.list);
  // Refreshing with that failed listing still leaves one present link and adds the shortage
  // message to the log.
  refresh_links(registry, source);
  EXPECT_EQ(present_links(registry).size(), 1u);
  std::vector<std::string> messages;
  for (const auto& r : logger.records()) messages.push_back(r.message);
  EXPECT_EQ(messages,
            (std::vector<std::string>{
                "links not refreshed: netlink broke",
                "links not refreshed: the program has run out of open files (opening a route netlink "
                "socket failed: Too many open files (os error 24))",
            }));
}

}  // namespace
}  // namespace brindlemoor::net
