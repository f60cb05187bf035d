#pragma once
// The connection list: every open flow of the running engine with the application that owns it, the site, the
// link that carries it, its byte counts and its rates since the previous list. Rates come from comparing each
// flow's counters with those the previous list saw, which the application state keeps between calls.

#include <asio/ip/address.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/settings.h"
#include "net/flow_proto.h"
#include "net/links.h"
#include "sys/socket_owners.h"

namespace brindlemoor::app {

class AppState;

struct Connection {
  std::uint64_t id = 0;
  net::FlowProto proto = net::FlowProto::tcp;
  std::optional<std::string> app;
  std::optional<std::string> host;
  std::string destination;
  std::optional<std::string> link_id;
  std::optional<std::string> link_name;
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  std::uint64_t rx_rate = 0;
  std::uint64_t tx_rate = 0;
  std::uint64_t seconds = 0;

  friend bool operator==(const Connection&, const Connection&) = default;
};

nlohmann::ordered_json to_json(const Connection& connection);
nlohmann::ordered_json to_json(std::span<const Connection> connections);

// The previous list's per-flow counters (rx, tx) and when it read them.
struct ConnectionSamples {
  std::unordered_map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> counters;
  std::optional<net::Instant> taken_at;
};

// One flow as the list reads it: every field read once, so the row, its rates and the new sample agree.
struct FlowReading {
  std::uint64_t id = 0;
  net::FlowProto proto = net::FlowProto::tcp;
  std::uint16_t client_port = 0;
  asio::ip::address destination;
  std::uint16_t destination_port = 0;
  std::optional<std::string> host;
  std::optional<std::string> link;
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  net::Instant created;
};

// Process names looked up at most once per process id within one list.
class ProcessNames {
 public:
  using Lookup = std::function<std::optional<std::string>(std::uint32_t pid)>;
  explicit ProcessNames(Lookup lookup = sys::process_name) : lookup_(std::move(lookup)) {}

  const std::optional<std::string>& name_of(std::uint32_t pid);

 private:
  Lookup lookup_;
  std::unordered_map<std::uint32_t, std::optional<std::string>> cache_;
};

// Shown link names by link id: the stored label, else the link's own name.
using LinkNames = std::unordered_map<std::string, std::string>;
LinkNames link_names(std::span<const std::shared_ptr<net::Link>> links, const Settings& settings);

// What one list call knows besides the flows.
struct RowContext {
  const ConnectionSamples* previous = nullptr;
  // Seconds since the previous list; rates apply only when it is known and above zero.
  std::optional<double> elapsed;
  const sys::OwnerMap* owners = nullptr;
  ProcessNames* names = nullptr;
  const LinkNames* link_names = nullptr;
  net::Instant now;
};

// One row per flow, in order; fills `counters` with every flow's (rx, tx) for the next call.
std::vector<Connection> connection_rows(
    std::span<const FlowReading> flows, const RowContext& context,
    std::unordered_map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>>& counters);

// Bytes per second, truncated; 0 for a negative or undefined value, the largest value when too large.
std::uint64_t rate_of(std::uint64_t delta, double seconds);

// Stable: larger rxRate + txRate first, then larger rx + tx; sums wrap at 2^64.
void sort_connections(std::vector<Connection>& rows);

// The sorted list of the running engine's flows; empty while the engine is off (the samples are then left as
// they are). Never fails.
std::vector<Connection> list_connections_snapshot(AppState& state);

}  // namespace brindlemoor::app
