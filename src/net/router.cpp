/*
 * Implements the sticky map, the per-family weight rule, candidate filtering and the Router's
 * settings swap and link choice. pick_link builds the candidates from a registry snapshot while
 * holding the settings read lock. It returns a remembered sticky link if that link is still a
 * candidate. Otherwise it passes rows of peak rate, weight and flow count to choose_link and maps
 * the chosen id back to its link. StickyMap guards its map with its own mutex, so its calls need
 * no router lock.
 */
#include "net/router.h"

#include <algorithm>

#include "net/balancer.h"

namespace brindlemoor::net {
namespace {

bool expired(Instant assigned, Instant now) {
  // duration_cast truncates to whole seconds, so an assignment 599.9 s old is still valid and one
  // 600 s old has expired; a now earlier than assigned gives a negative age and counts as valid.
  return std::chrono::duration_cast<std::chrono::seconds>(now - assigned) >= sticky_lifetime;
}

}  // namespace

std::optional<std::string> StickyMap::lookup(std::string_view key, Instant now) const {
  std::lock_guard lock(mutex_);
  const auto it = map_.find(key);
  // An expired entry is not erased here because lookup is const; only the purge in remember
  // removes it.
  if (it == map_.end() || expired(it->second.assigned, now)) return std::nullopt;
  return it->second.link_id;
}

void StickyMap::remember(std::string_view key, std::string_view link_id, Instant now) {
  std::lock_guard lock(mutex_);
  // The purge runs before the insert, so a map of 4096 young entries still grows to 4097.
  if (map_.size() >= sticky_purge_size) {
    std::erase_if(map_, [now](const auto& entry) { return expired(entry.second.assigned, now); });
  }
  Assignment assignment{std::string(link_id), now};
  // Overwriting an existing key resets its assigned time, so remembering renews an assignment
  // while a lookup hit does not.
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

std::optional<std::uint32_t> family_weight(const Link& link, IpFamily family,
                                           const RouterSettings& settings) {
  const bool ipv6 = family == IpFamily::v6;
  if (ipv6 && settings.ipv4_only) return std::nullopt;
  if (!is_usable(link)) return std::nullopt;
  // An IPv4 flow only needs the link to have an IPv4 address; an IPv6 flow defers to ipv6_ready.
  if (ipv6 ? !ipv6_ready(link) : !link_info(link).ipv4.has_value()) return std::nullopt;
  const auto pref = settings.links.find(link.id);
  if (pref == settings.links.end()) return default_link_weight;
  if (!pref->second.enabled) return std::nullopt;
  return pref->second.weight;
}

std::vector<WeightedLink> link_candidates(std::span<const std::shared_ptr<Link>> snapshot,
                                          const DialRequest& request, std::span<const std::string> exclude,
                                          const RouterSettings& settings) {
  std::vector<WeightedLink> candidates;
  for (const auto& link : snapshot) {
    if (std::find(exclude.begin(), exclude.end(), link->id) != exclude.end()) continue;
    if (const auto weight = family_weight(*link, request.family, settings)) {
      candidates.push_back({link, *weight});
    }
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
  // Only an on-to-off switch clears the map; switching sticky routing on again starts from
  // whatever entries remain, which lookup still filters by age.
  if (was_sticky && !settings.sticky) sticky_.clear();
  std::unique_lock write(settings_mutex_);
  settings_ = std::move(settings);
}

bool Router::can_carry(IpFamily family) const {
  std::shared_lock read(settings_mutex_);
  const auto snapshot = links_snapshot(*links_);
  return std::any_of(snapshot.begin(), snapshot.end(), [&](const std::shared_ptr<Link>& link) {
    return family_weight(*link, family, settings_).has_value();
  });
}

std::shared_ptr<Link> Router::pick_link(const DialRequest& request, std::span<const std::string> exclude) {
  std::shared_lock read(settings_mutex_);
  const auto snapshot = links_snapshot(*links_);
  const auto candidates = link_candidates(snapshot, request, exclude, settings_);
  const bool sticky = settings_.sticky;

  if (sticky) {
    // A remembered link that is no longer a candidate (excluded, disabled, unusable or missing the
    // family) falls through to a balanced choice, and that choice then replaces the assignment.
    if (const auto remembered = sticky_.lookup(request.key)) {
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
  // The assignment is stamped with Clock::now(), the default argument of remember.
  if (sticky) sticky_.remember(request.key, winner->link->id);
  return winner->link;
}

}  // namespace brindlemoor::net
