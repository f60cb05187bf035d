// Samples of the records the page receives (the status and the connection list), written into the build
// folder for the page's own check of its types (ui/tests/records): every link kind and health word that the
// program can write, each optional value both present and absent, and connections of every protocol. Kinds,
// health states and protocols are walked over every value their enums can hold, so a new one reaches the
// samples without a change here.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "app/connections.h"
#include "app/status.h"

namespace brindlemoor::app {
namespace {

// Every distinct word that some value of the enum maps to.
template <class Enum, class Word>
std::vector<Enum> one_per_word(Word word) {
  std::vector<Enum> found;
  std::set<std::string, std::less<>> seen;
  for (unsigned value = 0; value <= 0xff; ++value) {
    const auto e = static_cast<Enum>(value);
    if (seen.insert(std::string(word(e))).second) found.push_back(e);
  }
  return found;
}

std::shared_ptr<net::Link> sample_link(std::size_t n, net::LinkKind kind, net::HealthState health) {
  const bool full = n % 2 == 0;
  net::LinkInfo info;
  info.name = "link " + std::to_string(n);
  info.description = full ? "Adapter " + std::to_string(n) : "";
  info.kind = kind;
  info.present = n % 3 != 2;
  if (full) {
    info.ipv4 = asio::ip::make_address_v4("192.0.2." + std::to_string(n + 1));
    info.gateway = "192.0.2.254";
    info.speed_bps = 100'000'000;
  } else if (n % 4 == 1) {
    info.ipv6 = asio::ip::make_address_v6("2001:db8::" + std::to_string(n + 1));
  }
  auto link = std::make_shared<net::Link>("if" + std::to_string(n), std::move(info));
  *link->health.lock() = net::LinkHealth{
      .latency_ms = full ? std::optional<std::uint32_t>(20 + n) : std::nullopt, .state = health};
  link->rates.lock()->rx_rate = 1000 * (n + 1);
  link->rates.lock()->tx_rate = 100 * n;
  link->open_flows[net::proto_index(net::FlowProto::tcp)] = static_cast<std::uint32_t>(n);
  return link;
}

std::vector<Status> sample_statuses() {
  const auto kinds = one_per_word<net::LinkKind>(net::kind_word);
  const auto healths = one_per_word<net::HealthState>(net::health_word);
  std::vector<std::shared_ptr<net::Link>> links;
  for (std::size_t n = 0; n < std::max(kinds.size(), healths.size()) + 1; ++n) {
    links.push_back(sample_link(n, kinds[n % kinds.size()], healths[n % healths.size()]));
  }
  Settings settings;
  settings.links["if1"] = LinkPrefs{.enabled = false, .weight = 8, .label = "Renamed"};

  Status on;
  on.on = true;
  on.elevated = true;
  on.ipv6 = true;
  on.links = link_status_rows(links, settings, std::string("if0"));
  assign_shares(on.links);
  sort_status_rows(on.links);
  for (const LinkStatus& row : on.links) {
    on.rx_rate += row.rx_rate;
    on.tx_rate += row.tx_rate;
  }
  on.connections = 6;
  on.today_bytes = 1'234'567;
  on.settings = StatusSettings{.adaptive = false, .sticky = true, .dns = format_dns(settings.dns)};

  Status busy_with_error;
  busy_with_error.busy = true;
  busy_with_error.can_elevate = false;
  busy_with_error.error = "Couldn't turn on";
  busy_with_error.links = link_status_rows(std::span(links).first(1), Settings{}, std::nullopt);

  return {Status{}, on, busy_with_error};
}

std::vector<Connection> sample_connections() {
  std::vector<Connection> rows;
  for (std::size_t p = 0; p < net::flow_proto_count; ++p) {
    for (const bool known : {true, false}) {
      Connection c;
      c.id = rows.size() + 1;
      c.proto = static_cast<net::FlowProto>(p);
      c.destination = "203.0.113.7:443";
      if (known) {
        c.app = "browser";
        c.host = "example.org";
        c.link_id = "if0";
        c.link_name = "link 0";
      }
      c.rx = 4000;
      c.tx = 300;
      c.rx_rate = 20;
      c.tx_rate = 2;
      c.seconds = 9;
      rows.push_back(std::move(c));
    }
  }
  return rows;
}

TEST(RecordSamples, EveryKindHealthAndProtocolWrittenForThePage) {
  const std::vector<Status> statuses = sample_statuses();
  const std::vector<Connection> connections = sample_connections();

  nlohmann::ordered_json samples = nlohmann::ordered_json::object();
  samples["status"] = nlohmann::ordered_json::array();
  for (const Status& status : statuses) samples["status"].push_back(to_json(status));
  samples["connections"] = to_json(connections);

  // The samples themselves hold every word, or the page's check would pass on too little.
  std::set<std::string> kinds, healths, protos;
  for (const auto& status : samples["status"]) {
    for (const auto& row : status["links"]) {
      kinds.insert(row["kind"].get<std::string>());
      healths.insert(row["health"].get<std::string>());
    }
  }
  for (const auto& row : samples["connections"]) protos.insert(row["proto"].get<std::string>());
  EXPECT_EQ(kinds.size(), one_per_word<net::LinkKind>(net::kind_word).size());
  EXPECT_EQ(healths.size(), one_per_word<net::HealthState>(net::health_word).size());
  EXPECT_EQ(protos.size(), net::flow_proto_count);

  // Written whole under another name first: the page's check may read it while another run writes.
  const std::filesystem::path path = BM_RECORD_SAMPLES;
  std::filesystem::create_directories(path.parent_path());
  const std::filesystem::path partial = path.string() + "." + std::to_string(::getpid());
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << samples.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
    ASSERT_TRUE(out.flush()) << partial;
  }
  std::filesystem::rename(partial, path);
}

}  // namespace
}  // namespace brindlemoor::app
