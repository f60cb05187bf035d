/*
 * Builds the status record that the tray, the popup and console mode show, and turns it into JSON.
 * build_status takes a settings snapshot and the link registry and makes one row per link with
 * link_status_rows. assign_shares then fills in the percentages, and only after that does
 * sort_status_rows reorder the rows, so each share is worked out in registry order and moves with
 * its row. The totals are summed from the rows, and the flow table is held only long enough to
 * read its length. The to_json overloads nest the row and settings objects inside the status
 * object, and compact_json turns the result into text.
 */
#include "app/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "app/state.h"
#include "net/ip_text.h"
#include "sys/clock.h"
#include "sys/user.h"

#ifndef BM_VERSION
// Used when the build passes no version.
#define BM_VERSION "0.0.0"
#endif

namespace brindlemoor::app {

using nlohmann::ordered_json;

std::string_view platform_name() {
#ifdef _WIN32
  return "windows";
#else
  return "linux";
#endif
}

std::string_view program_version() {
  return BM_VERSION;
}

ordered_json to_json(const LinkStatus& row) {
  // ordered_json keeps keys in insertion order, so the JSON has exactly this key sequence; or_null
  // keeps each optional key present even when it has no value.
  ordered_json j = ordered_json::object();
  j["id"] = row.id;
  j["name"] = row.name;
  j["description"] = row.description;
  j["kind"] = row.kind;
  j["address"] = or_null(row.address);
  j["gateway"] = or_null(row.gateway);
  j["speedBps"] = or_null(row.speed_bps);
  j["latencyMs"] = or_null(row.latency_ms);
  j["health"] = row.health;
  j["present"] = row.present;
  j["isDefault"] = row.is_default;
  j["enabled"] = row.enabled;
  j["weight"] = row.weight;
  j["rxRate"] = row.rx_rate;
  j["txRate"] = row.tx_rate;
  j["share"] = row.share;
  j["connections"] = row.connections;
  return j;
}

ordered_json to_json(const StatusSettings& settings) {
  ordered_json j = ordered_json::object();
  j["adaptive"] = settings.adaptive;
  j["sticky"] = settings.sticky;
  j["captureIpv6"] = settings.capture_ipv6;
  j["dns"] = settings.dns;
  j["startOnLogin"] = settings.start_on_login;
  j["checkUpdates"] = settings.check_updates;
  j["hideUnavailable"] = settings.hide_unavailable;
  return j;
}

ordered_json to_json(const Status& status) {
  ordered_json j = ordered_json::object();
  j["platform"] = status.platform;
  j["version"] = status.version;
  j["on"] = status.on;
  j["busy"] = status.busy;
  j["elevated"] = status.elevated;
  j["canElevate"] = status.can_elevate;
  j["error"] = or_null(status.error);
  j["ipv6"] = status.ipv6;
  j["rxRate"] = status.rx_rate;
  j["txRate"] = status.tx_rate;
  j["connections"] = status.connections;
  j["todayBytes"] = status.today_bytes;
  ordered_json links = ordered_json::array();
  // Rows come out in the order they have in the record, which after build_status is the sorted
  // order.
  for (const LinkStatus& row : status.links) links.push_back(to_json(row));
  j["links"] = std::move(links);
  j["settings"] = to_json(status.settings);
  return j;
}

std::string compact_json(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::vector<LinkStatus> link_status_rows(std::span<const std::shared_ptr<net::Link>> links,
                                         const Settings& settings,
                                         const std::optional<std::string>& default_id) {
  std::vector<LinkStatus> rows;
  rows.reserve(links.size());
  for (const std::shared_ptr<net::Link>& link : links) {
    const net::LinkInfo info = net::link_info(*link);
    const LinkPrefs prefs = settings.link_prefs(link->id);
    const net::LinkHealth health = link->health.get();
    std::uint64_t rx_rate = 0;
    std::uint64_t tx_rate = 0;
    {
      // The braces limit the lock to the two reads, so the receive and transmit rates form one
      // consistent pair.
      auto rates = link->rates.lock();
      rx_rate = rates->rx_rate;
      tx_rate = rates->tx_rate;
    }

    LinkStatus row;
    row.id = link->id;
    // A user label from the link preferences wins over the system's name.
    row.name = prefs.label ? *prefs.label : info.name;
    row.description = info.description;
    row.kind = std::string(net::kind_word(info.kind));
    // IPv4 is preferred; an IPv6 text is used only when there is no IPv4 address, and with neither
    // the address stays empty and becomes null.
    if (info.ipv4) {
      row.address = net::ipv4_text(*info.ipv4);
    } else if (info.ipv6) {
      row.address = net::ipv6_text(*info.ipv6);
    }
    row.gateway = info.gateway;
    row.speed_bps = info.speed_bps;
    row.latency_ms = health.latency_ms;
    row.health = std::string(net::health_word(health.state));
    row.present = info.present;
    // With no default id, no row is marked default.
    row.is_default = default_id && *default_id == link->id;
    row.enabled = prefs.enabled;
    row.weight = prefs.weight;
    row.rx_rate = rx_rate;
    row.tx_rate = tx_rate;
    // Left at 0 here; assign_shares fills it in from the whole set of rows.
    row.share = 0;
    // Both counters are 32-bit; their sum wraps like they do.
    row.connections =
        link->open_flows[net::proto_index(net::FlowProto::tcp)].load(std::memory_order_relaxed) +
        link->open_flows[net::proto_index(net::FlowProto::udp)].load(std::memory_order_relaxed);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Example: three links at 10000 B/s each give a total of 30000, so each exact share is 33.33 and
// each floor is 33. That assigns 99, leaving one point missing. The fractions tie, so the stable
// sort keeps index order and the first row ends at 34.
void assign_shares(std::vector<LinkStatus>& rows) {
  // Below this total receive rate (bytes per second) the open connections say more about the split.
  constexpr std::uint64_t rate_basis_floor = 4096;

  std::vector<std::uint64_t> basis(rows.size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    basis[i] = rows[i].rx_rate;
    total += basis[i];
  }
  // Example: receive rates of 3000 and 1000 total 4000, which is below 4096, so the rows'
  // connection counts become the basis instead.
  if (total < rate_basis_floor) {
    total = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      basis[i] = rows[i].connections;
      total += basis[i];
    }
  }
  // This is reached only when the connection counts also sum to zero; no link gets a share, and
  // the rows add up to 0 rather than 100.
  if (total == 0) {
    for (LinkStatus& row : rows) row.share = 0;
    return;
  }

  std::vector<double> exact(rows.size());
  std::vector<std::uint8_t> whole(rows.size());
  std::uint32_t assigned = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Each row's exact percentage of the total. The clamp below only keeps the cast into uint8
    // within range.
    exact[i] = static_cast<double>(basis[i]) * 100.0 / static_cast<double>(total);
    const double floored = std::clamp(std::floor(exact[i]), 0.0, 255.0);
    whole[i] = static_cast<std::uint8_t>(floored);
    assigned += whole[i];
  }
  // Flooring loses less than one point per row, so fewer points are missing than there are rows,
  // and one pass hands them out at most one per row.
  std::uint32_t missing = 100u - assigned;

  std::vector<std::size_t> order(rows.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorts indices by descending fractional part; stable_sort keeps equal fractions in index order.
  std::stable_sort(order.begin(), order.end(), [&exact](std::size_t a, std::size_t b) {
    const double fa = exact[a] - std::floor(exact[a]);
    const double fb = exact[b] - std::floor(exact[b]);
    return fa > fb;
  });
  for (std::size_t index : order) {
    if (missing == 0) break;
    ++whole[index];
    --missing;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].share = whole[i];
}

void sort_status_rows(std::vector<LinkStatus>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const LinkStatus& a, const LinkStatus& b) {
    if (a.is_default != b.is_default) return a.is_default;
    return a.present && !b.present;
  });
}

std::vector<std::string> format_dns(std::span<const asio::ip::address> servers) {
  std::vector<std::string> texts;
  texts.reserve(servers.size());
  for (const asio::ip::address& server : servers) texts.push_back(net::ip_text(server));
  return texts;
}

std::string tray_tooltip(const Status& status) {
  if (!status.on) return "Brindlemoor \u2014 off";
  // A row counts when it is present, enabled and not down; if none count while the engine runs,
  // the text reads "combining 0 networks".
  const auto usable = std::count_if(status.links.begin(), status.links.end(), [](const LinkStatus& row) {
    return row.present && row.enabled && row.health != net::health_word(net::HealthState::Down);
  });
  if (usable == 1) return "Brindlemoor \u2014 on, 1 network";
  return fmt::format("Brindlemoor \u2014 combining {} networks", usable);
}

Status build_status(const AppState& state) {
  const Settings settings = state.settings_snapshot();
  std::optional<std::string> default_id;
  // The default link is looked up once, and every row compares its id against it.
  if (std::shared_ptr<net::Link> link = net::default_link(*state.links())) default_id = link->id;

  Status status;
  {
    // The snapshot's shared pointers are released at the end of this block, once the rows hold
    // copies of what they need.
    const std::vector<std::shared_ptr<net::Link>> links = net::links_snapshot(*state.links());
    status.links = link_status_rows(links, settings, default_id);
  }
  // Shares must be assigned before sorting, so that their tie order follows the registry and not
  // the display order.
  assign_shares(status.links);
  sort_status_rows(status.links);

  std::shared_ptr<engine::FlowTable> flows = state.flow_table();
  // The engine counts as on exactly when a flow table exists.
  status.on = flows != nullptr;
  status.busy = state.busy();
  status.elevated = sys::is_administrator();
  status.error = state.last_error();
  // IPv6 is reported only when the engine runs, the setting asks for it and the state says it is
  // captured.
  status.ipv6 = status.on && settings.capture_ipv6 && state.captures_ipv6();
  for (const LinkStatus& row : status.links) {
    status.rx_rate += row.rx_rate;
    status.tx_rate += row.tx_rate;
  }
  status.connections = flows ? flows->len() : 0;
  // Drops this reference to the flow table as soon as its length has been read.
  flows.reset();
  status.today_bytes =
      state.with_usage([](const Usage& usage) { return usage.bytes_on(sys::local_today()); });

  status.settings.adaptive = settings.adaptive;
  status.settings.sticky = settings.sticky;
  status.settings.capture_ipv6 = settings.capture_ipv6;
  status.settings.dns = format_dns(settings.dns);
  // Read from the state rather than from the settings snapshot.
  status.settings.start_on_login = state.start_on_login();
  status.settings.check_updates = settings.check_updates;
  status.settings.hide_unavailable = settings.hide_unavailable;
  return status;
}

}  // namespace brindlemoor::app
