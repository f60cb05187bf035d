/*
 * Keeps the link model's books: the word forms of kinds and health states, the `LinkLease` that
 * ties a flow's open-flow count and activity record to its link, lookups over registry snapshots,
 * and the health changes the probes drive. A lease bumps its protocol's counter and attaches an
 * activity record when made. `release` undoes both once, and the null link of a moved-from lease
 * stops it from undoing them twice. Activity records sit in an unordered vector where each record
 * knows its own slot, so attach and detach take constant time.
 */
#include "net/links.h"

#include <algorithm>

namespace brindlemoor::net {
namespace {

// Room for flow records a link keeps however few flows it carries.
constexpr std::size_t records_kept_room = 64;

}  // namespace

std::string_view kind_word(LinkKind kind) {
  switch (kind) {
    case LinkKind::wifi:
      return "wifi";
    case LinkKind::ethernet:
      return "ethernet";
    case LinkKind::cellular:
      return "cellular";
    case LinkKind::phone:
      return "phone";
    case LinkKind::other:
      return "other";
  }
  return "other";
}

std::string_view health_word(HealthState state) {
  switch (state) {
    case HealthState::Unknown:
      return "unknown";
    case HealthState::Up:
      return "up";
    case HealthState::Down:
      return "down";
  }
  return "unknown";
}

// ---- LinkLease ----

LinkLease::LinkLease(std::shared_ptr<Link> link, FlowProto proto) : link_(std::move(link)) {
  link_->open_flows[proto_index(proto)].fetch_add(1, std::memory_order_relaxed);
  // `release` reads the protocol back from the activity record, so it always takes back the same
  // counter this line raised.
  activity_ = attach_flow(*link_, proto);
}

LinkLease::~LinkLease() {
  release();
}

LinkLease::LinkLease(LinkLease&& other) noexcept
    : link_(std::move(other.link_)), activity_(std::move(other.activity_)) {}

LinkLease& LinkLease::operator=(LinkLease&& other) noexcept {
  // Without this check, self-assignment would release the lease and then move the emptied members
  // back into it.
  if (this != &other) {
    release();
    link_ = std::move(other.link_);
    activity_ = std::move(other.activity_);
  }
  return *this;
}

void LinkLease::release() noexcept {
  if (!link_) return;  // moved from
  link_->open_flows[proto_index(activity_->proto)].fetch_sub(1, std::memory_order_relaxed);
  detach_flow(*link_, *activity_);
  link_.reset();
  activity_.reset();
}

void LinkLease::add_rx(std::uint64_t bytes) const {
  link_->rx_bytes.fetch_add(bytes, std::memory_order_relaxed);
  activity_->bytes.fetch_add(bytes, std::memory_order_relaxed);
}

void LinkLease::add_tx(std::uint64_t bytes) const {
  // Only the link is counted, since activity records track downloads alone.
  link_->tx_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

// ---- registry operations ----

std::vector<std::shared_ptr<Link>> links_snapshot(const LinkRegistry& registry) {
  return registry.links.get();
}

std::shared_ptr<Link> find_link(const LinkRegistry& registry, std::string_view id) {
  for (auto& link : links_snapshot(registry)) {
    if (link->id == id) return link;
  }
  return nullptr;
}

std::shared_ptr<Link> default_link(const LinkRegistry& registry) {
  // 0 means no default route is known, so no link is matched against it.
  const std::uint32_t index = registry.default_index.load();
  if (index == 0) return nullptr;
  for (auto& link : links_snapshot(registry)) {
    if (link->info.read()->if_index == index) return link;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Link>> present_links(const LinkRegistry& registry) {
  auto links = links_snapshot(registry);
  std::erase_if(links, [](const std::shared_ptr<Link>& link) { return !link->info.read()->present; });
  return links;
}

std::uint64_t total_link_bytes(const LinkRegistry& registry) {
  std::uint64_t total = 0;  // unsigned: wraps at 2^64
  for (const auto& link : links_snapshot(registry)) {
    total += link->rx_bytes.load(std::memory_order_relaxed);
    total += link->tx_bytes.load(std::memory_order_relaxed);
  }
  return total;
}

std::uint64_t address_losses(const LinkRegistry& registry) {
  std::uint64_t total = 0;
  const auto links = registry.links.read();
  for (const auto& link : *links) total += link->address_losses.load(std::memory_order_relaxed);
  return total;
}

bool holds_address(const Link& link, const asio::ip::address& address) {
  const auto addresses = link.addresses.lock();
  return std::find(addresses->begin(), addresses->end(), address) != addresses->end();
}

// ---- per-link operations ----

LinkInfo link_info(const Link& link) {
  return link.info.get();
}

std::unique_ptr<FlowActivity> attach_flow(Link& link, FlowProto proto) {
  auto activity = std::make_unique<FlowActivity>(Clock::now(), proto);
  {
    auto records = link.flow_activity.lock();
    // The slot is the index the record is about to take, set under the same lock as the push so
    // that `detach_flow` can find it.
    activity->slot = static_cast<std::uint32_t>(records->size());
    records->push_back(activity.get());
  }
  link.new_flows.fetch_add(1, std::memory_order_relaxed);
  return activity;
}

void detach_flow(Link& link, const FlowActivity& activity) {
  auto records = link.flow_activity.lock();
  const std::uint32_t slot = activity.slot;
  // A record that is not at its slot in this link's list is left alone, so no other flow's entry
  // is removed.
  if (slot >= records->size() || (*records)[slot] != &activity) return;
  // The last record takes the freed place, so a detach costs the same however many flows the link carries.
  if (slot + 1 != records->size()) {
    (*records)[slot] = records->back();
    (*records)[slot]->slot = slot;
  }
  records->pop_back();
  // After a mass close the room of the peak goes back too.
  if (records->capacity() > records_kept_room && records->size() < records->capacity() / 4)
    records->shrink_to_fit();
}

bool is_usable(const Link& link) {
  if (!link.info.read()->present) return false;
  // Unknown and Up both count as usable, so a link whose probe has not run yet is usable.
  return link.health.lock()->state != HealthState::Down;
}

bool ipv6_ready(const Link& link) {
  if (!link.info.read()->ipv6) return false;
  return link.health.lock()->ipv6_ok;
}

void set_ipv6_ok(Link& link, bool ok) {
  link.health.lock()->ipv6_ok = ok;
}

void mark_probe_ok(Link& link, std::uint32_t latency_ms) {
  auto health = link.health.lock();
  health->state = HealthState::Up;
  health->failures = 0;
  health->latency_ms = latency_ms;
}

void mark_probe_failed(Link& link) {
  auto health = link.health.lock();
  health->failures += 1;
  // With one failure the state stays as it was; `check_link` relies on this to re-probe once
  // before the link goes Down.
  if (health->failures >= 2) {
    health->state = HealthState::Down;
    health->latency_ms.reset();
  }
}

}  // namespace brindlemoor::net
