#pragma once
// The router: chooses the link for every new flow. It filters the registry's links down to the candidates
// that can carry the flow, honours a sticky assignment of the flow's routing key when sticky routing is on,
// and otherwise lets the weighted balancer choose. It makes no sockets: the dialer (`net/dialer.h`) asks it
// for a link and connects through it.
//
// Lock order inside `pick_link`: the settings read lock (held throughout), then the registry read lock (only
// for the snapshot), then one link lock at a time, then the sticky-map mutex (for the lookup and again for
// the remember, not held in between). `apply_settings` takes the settings read lock, then (without it) the
// sticky-map mutex, then the settings write lock. No lock is held across a suspension point.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "net/dial_request.h"
#include "net/keyed_hash.h"
#include "net/links.h"

namespace brindlemoor::net {

// A link's weight when the settings have no entry for it.
inline constexpr std::uint32_t default_link_weight = 5;
// A sticky assignment is valid while fewer than this many whole seconds have passed since it was made.
inline constexpr std::chrono::seconds sticky_lifetime{600};
// `remember` purges expired assignments once the map holds this many entries.
inline constexpr std::size_t sticky_purge_size = 4096;

// The user's preferences for one link.
struct LinkPref {
  std::uint32_t weight = default_link_weight;
  bool enabled = true;
};

// The router's copy of the settings that steer link choice; replaced whole by `apply_settings`.
struct RouterSettings {
  // Per-link preferences by link id; weights arrive clamped to 1..10. A link without an entry counts as
  // weight 5, enabled.
  std::unordered_map<std::string, LinkPref> links;
  bool sticky = false;
  bool adaptive = true;
  // IPv6 traffic is not carried.
  bool ipv4_only = false;
};

// Routing keys remembered with the link they were given, so that flows with the same key stay on one link.
class StickyMap {
 public:
  StickyMap() = default;
  explicit StickyMap(const SipKey& hash_key) : map_(0, KeyedHash(hash_key)) {}

  // The link id assigned to `key`, while the assignment is younger than 600 whole seconds. A hit does not
  // renew it; an expired entry is left in place.
  std::optional<std::string> lookup(std::string_view key, Instant now = Clock::now()) const;
  // Assigns `key` to `link_id` as of `now`, replacing any older assignment of the key. From 4096 entries on,
  // expired assignments are removed first; young ones are never dropped.
  void remember(std::string_view key, std::string_view link_id, Instant now = Clock::now());
  void clear();
  std::size_t size() const;

 private:
  struct Assignment {
    std::string link_id;
    Instant assigned;
  };

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Assignment, KeyedHash, std::equal_to<>> map_;
};

// A link that may carry a new flow, with the weight the balancer gives it.
struct WeightedLink {
  std::shared_ptr<Link> link;
  std::uint32_t weight;
};

// The weight `link` has for flows of `family`, or none when it may not carry them: it is not usable, not
// ready for the family, or disabled, or the family is IPv6 and IPv6 traffic is not carried.
std::optional<std::uint32_t> family_weight(const Link& link, IpFamily family, const RouterSettings& settings);

// The links of `snapshot` (in order) that are not excluded and may carry the request's family, with their
// weights. Every rule that keeps a link from a kind of flow belongs here.
std::vector<WeightedLink> link_candidates(std::span<const std::shared_ptr<Link>> snapshot,
                                          const DialRequest& request, std::span<const std::string> exclude,
                                          const RouterSettings& settings);

class Router {
 public:
  Router(std::shared_ptr<LinkRegistry> links, RouterSettings settings);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Installs new settings; switching sticky routing off forgets every assignment.
  void apply_settings(RouterSettings settings);

  // Whether some link may carry flows of `family` now. Chooses nothing and remembers nothing.
  bool can_carry(IpFamily family) const;

  // The link for a new flow, or null when no candidate is left. With sticky routing on, a remembered link of
  // the request's key that is still a candidate is returned as is, and a balanced choice is remembered.
  std::shared_ptr<Link> pick_link(const DialRequest& request, std::span<const std::string> exclude = {});

  const std::shared_ptr<LinkRegistry>& links() const { return links_; }
  const StickyMap& sticky() const { return sticky_; }

 private:
  std::shared_ptr<LinkRegistry> links_;
  mutable std::shared_mutex settings_mutex_;
  RouterSettings settings_;
  StickyMap sticky_;
};

}  // namespace brindlemoor::net
