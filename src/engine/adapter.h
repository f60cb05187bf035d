#pragma once
// The system's side of the capture: the virtual adapter "Brindlemoor" with its addresses and DNS servers, the
// four capture routes that send all IPv4 and IPv6 traffic into it (with loose reverse-path filtering while
// they are in place), their removal, and the clean-up of what a run that ended without stopping left behind.

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/ip/address.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "net/adapter_identity.h"
#include "rt/error.h"
#include "sys/command.h"
#include "sys/interfaces.h"
#include "sys/net_config.h"
#include "sys/reverse_path.h"
#include "sys/system_paths.h"
#include "sys/tun.h"

namespace brindlemoor::engine {

using sys::RouteSpec;

using net::adapter_ipv4;
using net::adapter_ipv4_prefix_len;
using net::adapter_ipv6;
using net::adapter_ipv6_prefix_len;
using net::adapter_mtu;
using net::adapter_name;
// Packets the kernel queues for the engine before it drops them. Far above the kernel's default of 500: when
// thousands of connections close at once their FINs arrive together, and each one dropped is retransmitted
// in lockstep with the others until the application's kernel gives up on it.
inline constexpr std::uint32_t adapter_queue_length = 10000;
inline constexpr std::uint32_t capture_route_metric = 0;

// The unicast IPv4 space and the two halves of the IPv6 space, always in this order: 0.0.0.0/1, 128.0.0.0/2,
// 192.0.0.0/3, ::/1, 8000::/1; the IPv4 ones alone without `ipv6`. More specific than any default route, so
// the machine's own default routes stay as they are. IPv4 multicast and broadcast (224.0.0.0 and up) are
// left out: they keep following the machine's own routes, so local discovery (mDNS, SSDP), group joins and
// broadcasts use the machine's interfaces as they would without the engine. IPv6 multicast never takes these
// routes (every interface has its own in the local table).
std::span<const RouteSpec> capture_routes(bool ipv6 = true);

// The routes one engine run created, each as it was added, and the loose reverse-path filtering that goes
// with them. Dropping it deletes every route, first to last, ignoring each result, then puts reverse-path
// filtering back.
class InstalledRoutes {
 public:
  InstalledRoutes(std::shared_ptr<sys::NetConfig> net, std::vector<sys::RouteRow> rows,
                  sys::ReversePathGuard reverse_path = {});
  InstalledRoutes(InstalledRoutes&&) noexcept = default;
  InstalledRoutes& operator=(InstalledRoutes&& other) noexcept;
  InstalledRoutes(const InstalledRoutes&) = delete;
  InstalledRoutes& operator=(const InstalledRoutes&) = delete;
  ~InstalledRoutes();

  const std::vector<sys::RouteRow>& rows() const { return rows_; }
  // Adds again, in order, every route that is no longer there (another program deleted it, as a network
  // manager or a VPN client may do) and returns those put back. The first route that can't be added ends
  // it with its error ("adding a route failed: {}"): the capture is then incomplete.
  Result<std::vector<RouteSpec>> put_back_missing();
  // Whether IPv6 is captured too (the routes include the IPv6 ones).
  bool captures_ipv6() const;

 private:
  void remove();

  std::shared_ptr<sys::NetConfig> net_;
  std::vector<sys::RouteRow> rows_;
  sys::ReversePathGuard reverse_path_;
};

// Success for a created object and for one that already exists; any other error gets the context of
// `action` ("{action} failed: {error}").
Result<void> check_status(const Result<void>& status, std::string_view action);

// "{} is missing" (not found) when there is no TUN device node: checked before anything is touched.
Result<void> check_tun_device(const sys::SystemPaths& paths);

// Opens or creates the adapter in the calling thread's network namespace: MTU 1500, up, 10.77.0.1/24, and the
// DNS servers (in their order, none for an empty list) through systemd-resolved when it is there; multi-queue
// where the kernel allows, so that more queues can be attached. Blocking.
Result<sys::TunDevice> create_adapter(const asio::any_io_executor& executor,
                                      std::span<const asio::ip::address> dns_servers, sys::NetConfig& net,
                                      sys::CommandRunner& runner, const sys::SystemPaths& paths);

// Gives the adapter `if_name` the DNS servers through resolvectl (an empty list changes nothing); without
// resolvectl one info record says that the adapter gets none. Never fails: a refusal is logged as a warning.
void set_adapter_dns(sys::CommandRunner& runner, const sys::SystemPaths& paths, std::string_view if_name,
                     std::span<const asio::ip::address> dns_servers);

// Adds one capture route on the interface; an existing route counts as added.
Result<sys::RouteRow> add_route(sys::NetConfig& net, std::uint32_t if_index, const RouteSpec& spec);

// Adds every route in order. At the first error the routes added so far are deleted again and the error is
// returned.
Result<InstalledRoutes> add_routes(std::shared_ptr<sys::NetConfig> net, std::uint32_t if_index,
                                   std::span<const RouteSpec> specs);

// The IPv6 address fd77:6d70::1/64 (no duplicate address detection), then the capture routes, then loose
// reverse-path filtering. A failure leaves no capture route behind (the address stays). Where IPv6 is
// switched off (for the adapter, or in the whole kernel), only IPv4 is captured.
Result<InstalledRoutes> configure_tunnel(std::shared_ptr<sys::NetConfig> net, std::uint32_t if_index,
                                         const sys::SystemPaths& paths);

// Undoes what a run that ended without stopping left: the reverse-path setting of its state record, its IPv4
// preference, and the capture routes on the program's own adapter (only there: the first interface that the
// link discovery's own-adapter test recognises), each deleted route logged as "removed stale route {}/{}".
// Never fails.
void remove_stale_routes(sys::NetConfig& net, sys::InterfaceSource& interfaces,
                         const sys::SystemPaths& paths);

}  // namespace brindlemoor::engine
