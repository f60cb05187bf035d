/*
 * Builds the connection list from the engine's flow table. Each flow is read once into a
 * `FlowReading`, then turned into a `Connection` row with its owning process name, shown link
 * name, byte counts, rates and age, and the rows are sorted. Rates come from the
 * `ConnectionSamples` kept in `AppState`: inside `with_connection_samples` each call compares
 * counters with the previous call's and then replaces them with its own. The `to_json` overloads
 * give the page's camel-case field names, with optional fields passed through `or_null`.
 */
#include "app/connections.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "app/state.h"
#include "app/status.h"
#include "engine/adapter.h"
#include "net/ip_text.h"

namespace brindlemoor::app {

using nlohmann::ordered_json;

namespace {

// A counter that went down yields 0 instead of wrapping: now 100 and before 150 gives 0, not
// nearly 2^64.
std::uint64_t saturating_delta(std::uint64_t now, std::uint64_t before) {
  return now >= before ? now - before : 0;
}

}  // namespace

ordered_json to_json(const Connection& c) {
  ordered_json j = ordered_json::object();
  j["id"] = c.id;
  j["proto"] = c.proto == net::FlowProto::tcp ? "tcp" : "udp";
  j["app"] = or_null(c.app);
  j["host"] = or_null(c.host);
  j["destination"] = c.destination;
  j["linkId"] = or_null(c.link_id);
  j["linkName"] = or_null(c.link_name);
  j["rx"] = c.rx;
  j["tx"] = c.tx;
  j["rxRate"] = c.rx_rate;
  j["txRate"] = c.tx_rate;
  j["seconds"] = c.seconds;
  return j;
}

ordered_json to_json(std::span<const Connection> connections) {
  ordered_json list = ordered_json::array();
  for (const Connection& c : connections) list.push_back(to_json(c));
  return list;
}

// Failed lookups are cached as nullopt too, so each pid is looked up at most once. The returned
// reference stays valid while this object lives, because `unordered_map` elements do not move on
// rehash.
const std::optional<std::string>& ProcessNames::name_of(std::uint32_t pid) {
  auto it = cache_.find(pid);
  if (it == cache_.end()) it = cache_.emplace(pid, lookup_(pid)).first;
  return it->second;
}

LinkNames link_names(std::span<const std::shared_ptr<net::Link>> links, const Settings& settings) {
  LinkNames names;
  names.reserve(links.size());
  for (const std::shared_ptr<net::Link>& link : links) {
    LinkPrefs prefs = settings.link_prefs(link->id);
    // A stored label wins over the link's own name; a link labelled "Office" is shown as "Office".
    names[link->id] = prefs.label ? std::move(*prefs.label) : net::link_info(*link).name;
  }
  return names;
}

std::uint64_t rate_of(std::uint64_t delta, double seconds) {
  // Example: 3000 bytes over 1.5 s gives 2000. Zero seconds gives infinity (clamped to the
  // maximum) or, for 0/0, NaN (returned as 0).
  const double rate = static_cast<double>(delta) / seconds;
  if (!(rate > 0.0)) return 0;  // negative or not a number
  // 2^64 as a double: anything at or above it does not fit.
  if (rate >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rate);
}

std::vector<Connection> connection_rows(
    std::span<const FlowReading> flows, const RowContext& context,
    std::unordered_map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>>& counters) {
  std::vector<Connection> rows;
  rows.reserve(flows.size());
  // On the first list there is no earlier time, so every rate stays 0.
  const bool rates_apply = context.elapsed && *context.elapsed > 0.0;
  for (const FlowReading& flow : flows) {
    // Every flow is recorded, including ones new since the last list, so the next call can give
    // them a rate.
    counters[flow.id] = {flow.rx, flow.tx};

    std::uint64_t drx = 0;
    std::uint64_t dtx = 0;
    // A flow absent from the previous sample keeps deltas of 0, so its rates are 0 this time.
    if (context.previous) {
      if (auto seen = context.previous->counters.find(flow.id); seen != context.previous->counters.end()) {
        drx = saturating_delta(flow.rx, seen->second.first);
        dtx = saturating_delta(flow.tx, seen->second.second);
      }
    }

    Connection row;
    row.id = flow.id;
    row.proto = flow.proto;
    // The owner is matched by transport and client port, and is looked up only when both the owner
    // map and the name cache are given.
    if (context.owners && context.names) {
      const sys::Transport transport =
          flow.proto == net::FlowProto::tcp ? sys::Transport::tcp : sys::Transport::udp;
      if (auto owner = context.owners->find(sys::PortKey{transport, flow.client_port});
          owner != context.owners->end()) {
        row.app = context.names->name_of(owner->second);
      }
    }
    row.host = flow.host;
    row.destination = net::socket_address_text(flow.destination, flow.destination_port);
    row.link_id = flow.link;
    if (row.link_id && context.link_names) {
      if (auto name = context.link_names->find(*row.link_id); name != context.link_names->end()) {
        row.link_name = name->second;
      }
    }
    row.rx = flow.rx;
    row.tx = flow.tx;
    if (rates_apply) {
      row.rx_rate = rate_of(drx, *context.elapsed);
      row.tx_rate = rate_of(dtx, *context.elapsed);
    }
    // A creation time at or after `now` gives 0. Otherwise the age is truncated to whole seconds,
    // so 2.9 s becomes 2.
    const auto age = context.now - flow.created;
    row.seconds =
        age.count() > 0
            ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(age).count())
            : 0;
    rows.push_back(std::move(row));
  }
  return rows;
}

void sort_connections(std::vector<Connection>& rows) {
  // Example: rates 10 and 5 put the first row ahead. Equal rates fall back to total bytes, and
  // full ties keep the table's order.
  std::stable_sort(rows.begin(), rows.end(), [](const Connection& a, const Connection& b) {
    const std::uint64_t rate_a = a.rx_rate + a.tx_rate;
    const std::uint64_t rate_b = b.rx_rate + b.tx_rate;
    if (rate_a != rate_b) return rate_a > rate_b;
    return a.rx + a.tx > b.rx + b.tx;
  });
}

namespace {

FlowReading read_flow(const engine::Flow& flow) {
  FlowReading reading;
  reading.id = flow.id;
  reading.proto = flow.proto;
  reading.client_port = flow.client.port;
  reading.destination = flow.destination.ip;
  reading.destination_port = flow.destination.port;
  if (const std::string* host = flow.host.get()) reading.host = *host;
  if (const std::string* link = flow.link.get()) reading.link = *link;
  reading.rx = flow.rx_bytes.load(std::memory_order_relaxed);
  reading.tx = flow.tx_bytes.load(std::memory_order_relaxed);
  reading.created = flow.created;
  return reading;
}

}  // namespace

std::vector<Connection> list_connections_snapshot(AppState& state) {
  std::shared_ptr<engine::FlowTable> table = state.flow_table();
  if (!table) return {};

  std::vector<FlowReading> flows;
  {
    // Flows, owners and link names are all read before `with_connection_samples`, so only row
    // building and the sample swap run inside it.
    const std::vector<std::shared_ptr<engine::Flow>> snapshot = table->snapshot();
    flows.reserve(snapshot.size());
    for (const std::shared_ptr<engine::Flow>& flow : snapshot) flows.push_back(read_flow(*flow));
  }
  const sys::OwnerMap owners = sys::port_owners(engine::adapter_ipv4.to_v4(), engine::adapter_ipv6.to_v6());
  ProcessNames names;
  LinkNames shown_names;
  {
    const Settings settings = state.settings_snapshot();
    const std::vector<std::shared_ptr<net::Link>> links = net::links_snapshot(*state.links());
    shown_names = link_names(links, settings);
  }
  const net::Instant now = net::Clock::now();

  return state.with_connection_samples([&](ConnectionSamples& samples) {
    std::optional<double> elapsed;
    if (samples.taken_at) {
      const auto gap = now - *samples.taken_at;
      // A zero or negative gap sets `elapsed` to 0. That disables rates for this call, yet the
      // samples are still replaced.
      elapsed = gap.count() > 0 ? std::chrono::duration<double>(gap).count() : 0.0;
    }
    std::unordered_map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> counters;
    counters.reserve(flows.size());
    RowContext context{&samples, elapsed, &owners, &names, &shown_names, now};
    std::vector<Connection> rows = connection_rows(flows, context, counters);
    samples.taken_at = now;
    // Replacing the whole map drops the counters of flows that have closed since the previous
    // list.
    samples.counters = std::move(counters);
    sort_connections(rows);
    return rows;
  });
}

}  // namespace brindlemoor::app
