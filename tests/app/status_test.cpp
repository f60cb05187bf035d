/*
 * Tests the status record the page receives: its JSON text, each link's share of the traffic, the
 * order and content of link rows built from links and settings, DNS text, and the tray tooltip.
 * link_status_rows builds the rows, assign_shares fills in shares and sort_status_rows orders
 * them; each is tested on its own, using small helpers that build links and rows.
 */
#include "app/status.h"

#include <gtest/gtest.h>

namespace brindlemoor::app {
namespace {

// The name and description come from the id; each address is set only when given.
std::shared_ptr<net::Link> make_link(std::string id, std::optional<std::string> ipv4,
                                     std::optional<std::string> ipv6 = std::nullopt, bool present = true) {
  net::LinkInfo info;
  info.name = id + " name";
  info.description = id + " description";
  info.kind = net::LinkKind::ethernet;
  if (ipv4) info.ipv4 = asio::ip::make_address_v4(*ipv4);
  if (ipv6) info.ipv6 = asio::ip::make_address_v6(*ipv6);
  info.present = present;
  return std::make_shared<net::Link>(std::move(id), std::move(info));
}

LinkStatus row_with(std::uint64_t rx_rate, std::uint32_t connections = 0) {
  LinkStatus row;
  row.rx_rate = rx_rate;
  row.connections = connections;
  return row;
}

// Rows are taken by value, so only the shares come back, in row order.
std::vector<unsigned> shares_of(std::vector<LinkStatus> rows) {
  assign_shares(rows);
  std::vector<unsigned> shares;
  for (const LinkStatus& row : rows) shares.push_back(row.share);
  return shares;
}

// Keys are written in a fixed order, and absent optional values as null; unset fields keep their
// defaults, such as canElevate true, and enabled true, present false and weight 5 in the second
// row.
TEST(StatusJson, EveryKeyInOrderWithNullsForAbsentValues) {
  Status status;
  status.on = true;
  status.busy = false;
  status.elevated = true;
  status.error = "Couldn't turn on: \"x\"";
  status.ipv6 = true;
  status.rx_rate = 3000;
  status.tx_rate = 40;
  status.connections = 2;
  status.today_bytes = 123456;

  LinkStatus wifi;
  wifi.id = "wlan0";
  wifi.name = "Home";
  wifi.description = "Intel iwlwifi";
  wifi.kind = "wifi";
  wifi.address = "192.168.1.5";
  wifi.gateway = "192.168.1.1";
  wifi.speed_bps = 866700000;
  wifi.latency_ms = 12;
  wifi.health = "up";
  wifi.present = true;
  wifi.is_default = true;
  wifi.weight = 7;
  wifi.rx_rate = 3000;
  wifi.tx_rate = 40;
  wifi.share = 100;
  wifi.connections = 2;

  LinkStatus phone;
  phone.id = "usb0";
  phone.name = "";
  phone.description = "";
  phone.kind = "phone";
  phone.health = "unknown";
  phone.enabled = false;

  status.links = {wifi, phone};
  status.settings = StatusSettings{.adaptive = false,
                                   .sticky = true,
                                   .capture_ipv6 = true,
                                   .dns = {"1.1.1.1", "2001:db8::1"},
                                   .start_on_login = true,
                                   .check_updates = false,
                                   .hide_unavailable = true};

  const std::string expected =
      R"({"platform":"linux","version":"1.2.0","on":true,"busy":false,"elevated":true,"canElevate":true,)"
      R"("error":"Couldn't turn on: \"x\"","ipv6":true,"rxRate":3000,"txRate":40,"connections":2,)"
      R"("todayBytes":123456,"links":[)"
      R"({"id":"wlan0","name":"Home","description":"Intel iwlwifi","kind":"wifi","address":"192.168.1.5",)"
      R"("gateway":"192.168.1.1","speedBps":866700000,"latencyMs":12,"health":"up","present":true,)"
      R"("isDefault":true,"enabled":true,"weight":7,"rxRate":3000,"txRate":40,"share":100,"connections":2},)"
      R"({"id":"usb0","name":"","description":"","kind":"phone","address":null,"gateway":null,)"
      R"("speedBps":null,"latencyMs":null,"health":"unknown","present":false,"isDefault":false,)"
      R"("enabled":false,"weight":5,"rxRate":0,"txRate":0,"share":0,"connections":0}],)"
      R"("settings":{"adaptive":false,"sticky":true,"captureIpv6":true,"dns":["1.1.1.1","2001:db8::1"],)"
      R"("startOnLogin":true,"checkUpdates":false,"hideUnavailable":true}})";
  EXPECT_EQ(compact_json(to_json(status)), expected);
}

// error is null by default, the invalid byte in the id is replaced by the three-byte sequence
// checked below, and compact_json writes no spaces.
TEST(StatusJson, OffWithoutLinksAndInvalidTextReplaced) {
  Status status;
  status.links = {};
  LinkStatus odd;
  odd.id = "e\xff";
  status.links.push_back(odd);
  const std::string text = compact_json(to_json(status));
  EXPECT_NE(
      text.find(R"("on":false,"busy":false,"elevated":false,"canElevate":true,"error":null,"ipv6":false)"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("\"id\":\"e\xEF\xBF\xBD\""), std::string::npos) << text;
  EXPECT_EQ(text.find(' '), std::string::npos);
}

TEST(Shares, Table) {
  struct Case {
    const char* what;
    std::vector<LinkStatus> rows;
    std::vector<unsigned> expected;
  };
  // Shares come from receive rates when these total 4096 or more, and from connections otherwise.
  // Each share is a whole percent, rounded down, and the points still missing go to the largest
  // fractions, with ties going to the earlier row. For 3000, 1000 and 96, the values 73.24, 24.41
  // and 2.34 round down to a sum of 99, so 24.41 gets the spare point: 73, 25, 2. Rates of 4000,
  // 90 and 5 total 4095, so connections 2, 1 and 0 decide: 67, 33, 0.
  const std::vector<Case> cases = {
      {"rates totalling 4096", {row_with(3000), row_with(1000), row_with(96)}, {73, 25, 2}},
      {"below 4096 the connections decide",
       {row_with(4000, 2), row_with(90, 1), row_with(5, 0)},
       {67, 33, 0}},
      {"equal thirds: the first row gets the extra point",
       {row_with(5000), row_with(5000), row_with(5000)},
       {34, 33, 33}},
      {"two missing points: largest fraction, then first of the tie",
       {row_with(1000), row_with(1000), row_with(1000), row_with(1096)},
       {25, 24, 24, 27}},
      {"a single link takes everything", {row_with(0, 1)}, {100}},
      {"nothing at all", {row_with(0), row_with(0)}, {0, 0}},
      {"send rates play no part", {row_with(100), row_with(0)}, {0, 0}},
  };
  // With four rows totalling 4096, the shares round down to 24, 24, 24 and 26, two points short:
  // 26.76 gets one and the first of the tied 24.41s gets the other. With no rates at or above 4096
  // and no connections, every share stays 0.
  for (const Case& c : cases) {
    EXPECT_EQ(shares_of(c.rows), c.expected) << c.what;
  }
  EXPECT_TRUE(shares_of({}).empty());
}

// The sort is stable: the default row comes first, then present rows, then the rest, each group in
// its input order.
TEST(StatusRows, DefaultFirstThenPresentThenTheRestInRegistryOrder) {
  auto row = [](std::string id, bool is_default, bool present) {
    LinkStatus r;
    r.id = std::move(id);
    r.is_default = is_default;
    r.present = present;
    return r;
  };
  std::vector<LinkStatus> rows = {row("a", false, false), row("b", false, true), row("c", true, false),
                                  row("d", false, false), row("e", false, true)};
  sort_status_rows(rows);
  std::vector<std::string> ids;
  for (const LinkStatus& r : rows) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "b", "e", "a", "d"}));
}

TEST(StatusRows, LinkFieldsPrefsAndAddressChoice) {
  auto both = make_link("eth0", "10.1.0.2", "2001:db8:1::2");
  both->info.write()->gateway = "10.1.0.1";
  both->info.write()->speed_bps = 1000000000;
  both->rates.lock()->rx_rate = 5000;
  both->rates.lock()->tx_rate = 600;
  both->open_flows[0] = 3;
  both->open_flows[1] = 2;
  *both->health.lock() = net::LinkHealth{.latency_ms = 17, .ipv6_ok = true, .state = net::HealthState::Up};
  auto only6 = make_link("eth1", std::nullopt, "2001:db8:2::2");
  auto none = make_link("eth2", std::nullopt, std::nullopt, false);
  none->health.lock()->state = net::HealthState::Down;

  Settings settings;
  settings.links["eth1"] = LinkPrefs{.enabled = false, .weight = 50, .label = std::string{}};
  settings.links["eth2"] = LinkPrefs{.enabled = true, .weight = 0, .label = "Phone"};

  const std::vector<std::shared_ptr<net::Link>> links = {both, only6, none};
  // For each row, the address is IPv4 when there is one, else IPv6. The name is the label whenever
  // one is set, even an empty one. The weight is the stored one, unclamped, or 5 without prefs.
  // The row whose id matches is marked default, and share stays 0 until assign_shares runs.
  const std::vector<LinkStatus> rows = link_status_rows(links, settings, std::string("eth0"));
  ASSERT_EQ(rows.size(), 3u);

  EXPECT_EQ(rows[0].name, "eth0 name");
  EXPECT_EQ(rows[0].address, "10.1.0.2");
  EXPECT_EQ(rows[0].gateway, "10.1.0.1");
  EXPECT_EQ(rows[0].speed_bps, 1000000000u);
  EXPECT_EQ(rows[0].latency_ms, 17u);
  EXPECT_EQ(rows[0].health, "up");
  EXPECT_TRUE(rows[0].is_default);
  EXPECT_TRUE(rows[0].enabled);
  EXPECT_EQ(rows[0].weight, 5u);
  EXPECT_EQ(rows[0].rx_rate, 5000u);
  EXPECT_EQ(rows[0].tx_rate, 600u);
  // Three and two open flows add up to five connections.
  EXPECT_EQ(rows[0].connections, 5u);
  EXPECT_EQ(rows[0].share, 0u);

  EXPECT_EQ(rows[1].name, "") << "an empty label is shown as it is";
  EXPECT_EQ(rows[1].address, "2001:db8:2::2");
  EXPECT_FALSE(rows[1].enabled);
  EXPECT_EQ(rows[1].weight, 50u) << "shown as stored, unclamped";
  EXPECT_FALSE(rows[1].is_default);

  EXPECT_EQ(rows[2].name, "Phone");
  EXPECT_EQ(rows[2].address, std::nullopt);
  EXPECT_EQ(rows[2].weight, 0u);
  EXPECT_EQ(rows[2].health, "down");
  EXPECT_FALSE(rows[2].present);

  // Without a default id, no row is marked default.
  for (const LinkStatus& row : link_status_rows(links, settings, std::nullopt)) EXPECT_FALSE(row.is_default);
}

TEST(StatusDns, StandardTextForms) {
  const std::vector<asio::ip::address> servers = {
      asio::ip::make_address("8.8.8.8"), asio::ip::make_address("2001:0db8:0000:0000:0001:0000:0000:0001"),
      asio::ip::make_address("::ffff:10.0.0.1")};
  // Leading zeros and the first of two equal zero runs are dropped, and the IPv4-mapped address
  // keeps its dotted form.
  EXPECT_EQ(format_dns(servers),
            (std::vector<std::string>{"8.8.8.8", "2001:db8::1:0:0:1", "::ffff:10.0.0.1"}));
}

// When off, the off text shows whatever the links are. When on, it counts links that are present,
// enabled and not down: "on, 1 network" for one, and "combining N networks" for two and for zero.
TEST(TrayTooltip, OffOneNetworkAndCombining) {
  auto row = [](bool present, bool enabled, const char* health) {
    LinkStatus r;
    r.present = present;
    r.enabled = enabled;
    r.health = health;
    return r;
  };
  Status status;
  status.links = {row(true, true, "up"), row(true, true, "unknown")};
  EXPECT_EQ(tray_tooltip(status), "Brindlemoor \u2014 off");

  status.on = true;
  EXPECT_EQ(tray_tooltip(status), "Brindlemoor \u2014 combining 2 networks");
  status.links = {row(true, true, "unknown"), row(false, true, "up"), row(true, false, "up"),
                  row(true, true, "down")};
  EXPECT_EQ(tray_tooltip(status), "Brindlemoor \u2014 on, 1 network");
  status.links = {row(true, true, "down")};
  EXPECT_EQ(tray_tooltip(status), "Brindlemoor \u2014 combining 0 networks");
}

}  // namespace
}  // namespace brindlemoor::app
