#pragma once
// The link model: every network interface the program can send traffic through (a link), with its
// description, byte counters, per-second rates, the activity records of its flows and its probe health, held
// in the `LinkRegistry` that lists every link seen since start. Discovery (`refresh_links`) and the
// per-second accounting (`tick_links`) that keep these records current live here too.
//
// Locks: a link's `info` is a read-write lock, its `rates`, `flow_activity` and `health` are mutexes; the
// counters are atomics read and written without locks. Each operation takes at most one of these locks at a
// time, except `refresh_links`, which nests registry write lock -> link `info` write lock -> link `health`.
// No lock is ever held across a suspension point.

#include <array>
#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/flow_proto.h"
#include "rt/guarded.h"
#include "sys/interfaces.h"

namespace brindlemoor::net {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// How a link was classified; shown by its word ("wifi", "ethernet", ...).
enum class LinkKind : std::uint8_t { wifi, ethernet, cellular, phone, other };

std::string_view kind_word(LinkKind kind);

// A link's probe health. Unknown counts as usable.
enum class HealthState : std::uint8_t { Unknown = 0, Up = 1, Down = 2 };

// "unknown", "up", "down".
std::string_view health_word(HealthState state);

// Descriptive state of a link, replaced wholesale by every refresh that finds its interface.
struct LinkInfo {
  // Receive speed the OS reports, else the transmit speed, in bits per second.
  std::optional<std::uint64_t> speed_bps;
  // Friendly name, else the adapter name.
  std::string name;
  // The OS description of the adapter; empty when there is none.
  std::string description;
  // Text of the first IPv4 gateway, else of the first IPv6 gateway.
  std::optional<std::string> gateway;
  LinkKind kind = LinkKind::other;
  std::uint32_t if_index = 0;
  // The link's own IPv4 address; only set when the link also has an IPv4 gateway.
  std::optional<asio::ip::address_v4> ipv4;
  // The link's own global (2000::/3) IPv6 address; only set when the link also has an IPv6 gateway.
  std::optional<asio::ip::address_v6> ipv6;
  // Operationally up with an ipv4 or ipv6 address; false once the last refresh no longer found the interface.
  bool present = false;

  friend bool operator==(const LinkInfo&, const LinkInfo&) = default;
};

struct LinkHealth {
  // Connect time of the last successful probe in whole milliseconds.
  std::optional<std::uint32_t> latency_ms;
  // Consecutive failed probes.
  std::uint32_t failures = 0;
  // The last IPv6 check through the link succeeded.
  bool ipv6_ok = false;
  HealthState state = HealthState::Unknown;

  friend bool operator==(const LinkHealth&, const LinkHealth&) = default;
};

// Per-second rates and the counter values they were computed from.
struct RateWindow {
  std::uint64_t last_rx = 0;
  std::uint64_t last_tx = 0;
  // Bytes received / sent during the last tick interval.
  std::uint64_t rx_rate = 0;
  std::uint64_t tx_rate = 0;
};

// One flow's download progress as the per-second tick sees it. The flow owns it through its `LinkLease`; the
// link only points at it, and the lease takes it out of the link before it goes, so the link holds nothing
// of flows that ended.
struct FlowActivity {
  FlowActivity(Instant created, FlowProto proto) : created(created), proto(proto) {}

  // Bytes received from the network for this flow (added together with the link's rx_bytes).
  std::atomic<std::uint64_t> bytes{0};
  // `bytes` as of the previous tick.
  std::atomic<std::uint64_t> seen_bytes{0};
  const Instant created;
  // Index of this record in its link's `flow_activity`; read and written under that lock only.
  std::uint32_t slot = 0;
  const FlowProto proto;
};

// One network interface the program can use. Shared by the registry, snapshots and the leases of its flows.
struct Link {
  Link(std::string id, LinkInfo info) : id(std::move(id)), info(std::move(info)) {}
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // The interface's adapter name; fixed for the link's life; the key of settings, flows and status.
  const std::string id;
  rt::SharedGuarded<LinkInfo> info;
  // Bytes received from (rx, download) and sent to (tx, upload) the network through this link.
  std::atomic<std::uint64_t> rx_bytes{0};
  std::atomic<std::uint64_t> tx_bytes{0};
  // Decaying peak of the download rate in bytes per second: the balancer's measure of capacity.
  std::atomic<std::uint64_t> peak_rx_rate{0};
  // Flows holding a `LinkLease` on this link, indexed by `proto_index(FlowProto)`.
  std::array<std::atomic<std::uint32_t>, flow_proto_count> open_flows{};
  // Flows counted as active at the last tick.
  std::atomic<std::uint32_t> active_flows{0};
  // Flows attached since the last tick.
  std::atomic<std::uint32_t> new_flows{0};
  rt::Guarded<RateWindow> rates;
  // The activity records of the flows holding a lease on this link.
  rt::Guarded<std::vector<FlowActivity*>> flow_activity;
  rt::Guarded<LinkHealth> health;
  // Every address the interface had at the last refresh that found it, not only the two `info` shows: a
  // flow dialled from an address that has left this list (a new lease, a retired temporary IPv6 address) can
  // never carry a byte again.
  rt::Guarded<std::vector<asio::ip::address>> addresses;
  // How many refreshes found an address of `addresses` gone.
  std::atomic<std::uint32_t> address_losses{0};
};

// The link's id as a text of its own that keeps the link alive: shared with the link, not copied.
inline std::shared_ptr<const std::string> shared_id(const std::shared_ptr<Link>& link) {
  return {link, &link->id};
}

// Every link discovered since start, in order of discovery; entries are never removed or reordered.
struct LinkRegistry {
  LinkRegistry() = default;
  LinkRegistry(const LinkRegistry&) = delete;
  LinkRegistry& operator=(const LinkRegistry&) = delete;

  rt::SharedGuarded<std::vector<std::shared_ptr<Link>>> links;
  // Interface index of the interface holding the machine's default route, as last found; 0 until found.
  std::atomic<std::uint32_t> default_index{0};
};

// A flow's hold on its link. Making one counts the flow in the link's open-flow counter of its protocol and
// attaches a fresh `FlowActivity`; releasing it (destruction, or moving another lease over it) takes the
// count back, so each counter always equals the number of live leases of its protocol. Move-only.
class LinkLease {
 public:
  LinkLease(std::shared_ptr<Link> link, FlowProto proto);
  ~LinkLease();
  LinkLease(LinkLease&& other) noexcept;
  LinkLease& operator=(LinkLease&& other) noexcept;
  LinkLease(const LinkLease&) = delete;
  LinkLease& operator=(const LinkLease&) = delete;

  // Null only in a moved-from lease.
  const std::shared_ptr<Link>& link() const { return link_; }
  // Null only in a moved-from lease.
  const FlowActivity* activity() const { return activity_.get(); }
  // Not on a moved-from lease.
  FlowProto proto() const { return activity_->proto; }

  // Counts a chunk received from the network: the link's rx_bytes and the flow's activity record.
  void add_rx(std::uint64_t bytes) const;
  // Counts a chunk sent to the network: the link's tx_bytes.
  void add_tx(std::uint64_t bytes) const;

 private:
  void release() noexcept;

  std::shared_ptr<Link> link_;
  // Also holds the flow's protocol.
  std::unique_ptr<FlowActivity> activity_;
};

// Copy of the registry's list, taken under its read lock.
std::vector<std::shared_ptr<Link>> links_snapshot(const LinkRegistry& registry);
// The first link whose id equals `id` byte for byte.
std::shared_ptr<Link> find_link(const LinkRegistry& registry, std::string_view id);
// The link whose interface index is the registry's default index; null while none is known.
std::shared_ptr<Link> default_link(const LinkRegistry& registry);
// The snapshot restricted to present links, order kept.
std::vector<std::shared_ptr<Link>> present_links(const LinkRegistry& registry);
// Sum over all links of rx_bytes + tx_bytes, wrapping at 2^64.
std::uint64_t total_link_bytes(const LinkRegistry& registry);
// Sum over all links of `address_losses`: it changes whenever a refresh found an address of a link gone.
std::uint64_t address_losses(const LinkRegistry& registry);
// Whether `address` is among the link's addresses as of the last refresh.
bool holds_address(const Link& link, const asio::ip::address& address);

// Copy of the link's LinkInfo under its read lock.
LinkInfo link_info(const Link& link);
// Records a new flow on the link: a fresh FlowActivity that the link points at, and one more in new_flows.
// The caller owns the record (in its LinkLease) and detaches it before it goes.
std::unique_ptr<FlowActivity> attach_flow(Link& link, FlowProto proto);
// Takes the flow's record out of the link (the flow ended); nothing when it is not there.
void detach_flow(Link& link, const FlowActivity& activity);
// Present and not Down.
bool is_usable(const Link& link);
// Has an IPv6 address and its last IPv6 check succeeded.
bool ipv6_ready(const Link& link);

void set_ipv6_ok(Link& link, bool ok);
// Up, no failures, the given latency.
void mark_probe_ok(Link& link, std::uint32_t latency_ms);
// One more failure; from the second consecutive one on the link is Down without a latency.
void mark_probe_failed(Link& link);

// ---- per-second accounting ----

// A flow counts as active when it received more than this many bytes since the previous tick...
inline constexpr std::uint64_t activity_threshold_bytes = 16383;
// ...or when fewer whole seconds than this have passed since it was attached.
inline constexpr std::chrono::seconds activity_grace{3};
// The peak download rate falls by peak / this divisor per tick.
inline constexpr std::uint64_t peak_decay_divisor = 36;

// Once per tick, with the tick's instant: resets new_flows, counts the active flows,
// turns the byte counters into rates and updates the decaying peak. Works on a snapshot, one lock at a time.
void tick_links(const LinkRegistry& registry, Instant now);

// ---- discovery ----

// An interface that qualifies as a link, as the latest enumeration describes it.
struct LinkCandidate {
  std::string id;
  LinkInfo info;
  // Every IPv4 and IPv6 address of the interface, in the OS's order.
  std::vector<asio::ip::address> addresses;
  friend bool operator==(const LinkCandidate&, const LinkCandidate&) = default;
};

// Turns one interface into a link candidate, or drops it (loopback, the own adapter, or an interface that
// does not qualify). Asks `source` whether a physical connector is present when that decides.
std::optional<LinkCandidate> classify_interface(const sys::InterfaceRecord& record,
                                                sys::InterfaceSource& source);

// The first interface that is the program's own adapter.
std::optional<sys::InterfaceRecord> find_own_adapter(std::vector<sys::InterfaceRecord> interfaces);

// Brings the registry in step with the machine's interfaces: new links are appended, known ones get their new
// LinkInfo and address list (health reset when addresses or presence changed, `address_losses` counted up
// when an address is gone), vanished ones become not present with their health back at Unknown (a link that
// is not there has not been seen working) and keep everything else; the default index follows the default
// route. Enumeration happens before any lock is taken.
// Blocking: runs on a blocking thread.
void refresh_links(LinkRegistry& registry, sys::InterfaceSource& source);
// The same over the platform's interfaces.
void refresh_links(LinkRegistry& registry);

}  // namespace brindlemoor::net
