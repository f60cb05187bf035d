#pragma once
// The status record that the popup, the tray and console mode show: the program's flags, the totals and one
// row per known link with its share of the traffic. Records are plain values built anew for every use and
// written as compact JSON with every key present, in a fixed order, and null for an absent optional value.

#include <asio/ip/address.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.h"
#include "net/links.h"

namespace brindlemoor::app {

class AppState;

// "linux" here; "windows" on Windows.
std::string_view platform_name();
// The program's version, the same text the executable carries.
std::string_view program_version();

struct LinkStatus {
  std::string id;
  std::string name;
  std::string description;
  std::string kind;
  std::optional<std::string> address;
  std::optional<std::string> gateway;
  std::optional<std::uint64_t> speed_bps;
  std::optional<std::uint32_t> latency_ms;
  std::string health;
  bool present = false;
  bool is_default = false;
  bool enabled = true;
  std::uint32_t weight = net::default_link_weight;
  std::uint64_t rx_rate = 0;
  std::uint64_t tx_rate = 0;
  std::uint8_t share = 0;
  std::uint32_t connections = 0;

  friend bool operator==(const LinkStatus&, const LinkStatus&) = default;
};

// The settings as the page sees them; "startOnLogin" is not a settings-file field.
struct StatusSettings {
  bool adaptive = true;
  bool sticky = false;
  bool capture_ipv6 = true;
  std::vector<std::string> dns;
  bool start_on_login = false;
  bool check_updates = false;
  bool hide_unavailable = false;

  friend bool operator==(const StatusSettings&, const StatusSettings&) = default;
};

struct Status {
  std::string platform{platform_name()};
  std::string version{program_version()};
  // The engine runs (not the saved "on" setting).
  bool on = false;
  bool busy = false;
  bool elevated = false;
  bool can_elevate = true;
  std::optional<std::string> error;
  bool ipv6 = false;
  std::uint64_t rx_rate = 0;
  std::uint64_t tx_rate = 0;
  std::uint64_t connections = 0;
  std::uint64_t today_bytes = 0;
  std::vector<LinkStatus> links;
  StatusSettings settings;

  friend bool operator==(const Status&, const Status&) = default;
};

nlohmann::ordered_json to_json(const LinkStatus& row);
nlohmann::ordered_json to_json(const StatusSettings& settings);
nlohmann::ordered_json to_json(const Status& status);

// An optional field of a record: its value, or null.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Compact JSON text: no whitespace, invalid UTF-8 in outside text (labels, descriptions) replaced by U+FFFD.
std::string compact_json(const nlohmann::ordered_json& value);

// One row per link, in the given order, every share 0. `default_id` is the id of the default-route link.
std::vector<LinkStatus> link_status_rows(std::span<const std::shared_ptr<net::Link>> links,
                                         const Settings& settings,
                                         const std::optional<std::string>& default_id);

// Whole-percent shares of the receive rates (of the open connections when the rates total less than 4096 B/s)
// that add up to 100 whenever the basis is not zero; the points missing after flooring go to the largest
// remainders, an earlier row winning a tie.
void assign_shares(std::vector<LinkStatus>& rows);

// The default-route link first, then the other present links, then the rest; registry order within each
// group.
void sort_status_rows(std::vector<LinkStatus>& rows);

// The addresses in their standard text forms, in order.
std::vector<std::string> format_dns(std::span<const asio::ip::address> servers);

// "Brindlemoor — off", "Brindlemoor — on, 1 network" or "Brindlemoor — combining {} networks".
std::string tray_tooltip(const Status& status);

// The status of the running program. Reads only; takes no asynchronous lock, so any thread may call it while
// a turn-on or turn-off is at work.
Status build_status(const AppState& state);

}  // namespace brindlemoor::app
