#include "net/router.h"

#include <algorithm>

#include "log/log.h"
#include "net/balancer.h"
#include "net/dial.h"
#include "net/ip_text.h"

namespace brindlemoor::net {
namespace {

constexpr std::string_view log_target = "brindlemoor_lib::net::router";

bool expired(Instant assigned, Instant now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - assigned) >= sticky_lifetime;
}

}  // namespace

Error no_network_error() {
  return Error(ErrorKind::network_unreachable, "no network is available");
}

std::optional<std::string> StickyMap::lookup(std::string_view key, Instant now) const {
  std::lock_guard lock(mutex_);
  const auto it = map_.find(key);
  if (it == map_.end() || expired(it->second.assigned, now)) return std::nullopt;
  return it->second.link_id;
}

void StickyMap::remember(std::string_view key, std::string_view link_id, Instant now) {
  std::lock_guard lock(mutex_);
  if (map_.size() >= sticky_purge_size) {
    std::erase_if(map_, [now](const auto& entry) { return expired(entry.second.assigned, now); });
  }
  Assignment assignment{std::string(link_id), now};
  if (const auto it = map_.find(key); it != map_.end()) {
    it->second = std::move(assignment);
  } else {
    map_.emplace(std::string(key), std::move(assignment));
  }
}

void StickyMap::clear() {
  std::lock_guard lock(mutex_);
  map_.clear();
}

std::size_t StickyMap::size() const {
  std::lock_guard lock(mutex_);
  return map_.size();
}

std::vector<WeightedLink> link_candidates(std::span<const std::shared_ptr<Link>> snapshot,
                                          std::span<const std::string> exclude, bool ipv6,
                                          const RouterSettings& settings) {
  std::vector<WeightedLink> candidates;
  for (const auto& link : snapshot) {
    if (std::find(exclude.begin(), exclude.end(), link->id) != exclude.end()) continue;
    if (!is_usable(*link)) continue;
    if (ipv6 ? !ipv6_ready(*link) : !link_info(*link).ipv4.has_value()) continue;
    std::uint32_t weight = default_link_weight;
    if (const auto pref = settings.links.find(link->id); pref != settings.links.end()) {
      if (!pref->second.enabled) continue;
      weight = pref->second.weight;
    }
    candidates.push_back({link, weight});
  }
  return candidates;
}

Router::Router(std::shared_ptr<LinkRegistry> links, RouterSettings settings)
    : links_(std::move(links)), settings_(std::move(settings)) {}

void Router::apply_settings(RouterSettings settings) {
  bool was_sticky;
  {
    std::shared_lock read(settings_mutex_);
    was_sticky = settings_.sticky;
  }
  if (was_sticky && !settings.sticky) sticky_.clear();
  std::unique_lock write(settings_mutex_);
  settings_ = std::move(settings);
}

std::shared_ptr<Link> Router::pick_link(bool ipv6, std::optional<std::string_view> key,
                                        std::span<const std::string> exclude) {
  std::shared_lock read(settings_mutex_);
  if (ipv6 && settings_.ipv4_only) return nullptr;

  const auto snapshot = links_snapshot(*links_);
  const auto candidates = link_candidates(snapshot, exclude, ipv6, settings_);
  const bool sticky = key.has_value() && settings_.sticky;

  if (sticky) {
    if (const auto remembered = sticky_.lookup(*key)) {
      for (const auto& candidate : candidates) {
        if (candidate.link->id == *remembered) return candidate.link;
      }
    }
  }

  std::vector<BalanceCandidate> rows;
  rows.reserve(candidates.size());
  for (const auto& candidate : candidates) {
    const Link& link = *candidate.link;
    rows.push_back(
        {link.id, link.peak_rx_rate.load(std::memory_order_relaxed), candidate.weight,
         link.active_flows.load(std::memory_order_relaxed) + link.new_flows.load(std::memory_order_relaxed)});
  }
  const auto chosen = choose_link(rows, settings_.adaptive);
  if (!chosen) return nullptr;

  const auto winner = std::find_if(candidates.begin(), candidates.end(),
                                   [&](const WeightedLink& c) { return c.link->id == *chosen; });
  if (sticky) sticky_.remember(*key, winner->link->id);
  return winner->link;
}

asio::awaitable<Result<LeasedTcpStream>> Router::connect_tcp(asio::ip::tcp::endpoint destination,
                                                             std::string key) {
  Error last_error = no_network_error();
  std::vector<std::string> tried;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto link = pick_link(destination.address().is_v6(), key, tried);
    if (!link) break;

    // The lease counts the attempt as an open and a new flow of the link while it connects.
    LinkLease lease(link, FlowProto::tcp);
    auto stream = co_await dial_tcp(link_info(*link), destination, flow_connect_limit);
    if (stream) co_return LeasedTcpStream{std::move(lease), std::move(*stream)};

    BM_DEBUG(log_target, "{} via {}: {}", socket_address_text(destination.address(), destination.port()),
             link->id, stream.error().message());
    if (const auto what = local_shortage(stream.error())) {
      // Another link would fail alike: this is the program's shortage, not the link's.
      warn_local_shortage(*what, stream.error());
      co_return fail(std::move(stream.error()));
    }
    last_error = std::move(stream.error());
    tried.push_back(link->id);
  }
  co_return fail(std::move(last_error));
}

void Router::warn_local_shortage(std::string_view what, const Error& error) {
  constexpr Clock::duration quiet = std::chrono::seconds(10);
  const Clock::rep now = Clock::now().time_since_epoch().count();
  Clock::rep next = next_shortage_warning_.load(std::memory_order_relaxed);
  do {
    if (now < next) return;
  } while (
      !next_shortage_warning_.compare_exchange_weak(next, now + quiet.count(), std::memory_order_relaxed));
  BM_WARN(log_target, "new connections fail: the program has run out of {} ({})", what, error.message());
}

}  // namespace brindlemoor::net
