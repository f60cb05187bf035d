// Interface enumeration over rtnetlink (through libnl-route) plus sysfs for what netlink does not carry: the
// kind of device, its driver and product, its speed and whether it has a physical connector.

#include "sys/interfaces.h"

// glibc's <net/if.h> must come before the kernel's <linux/if.h> (pulled in by libnl) for the two to agree.
#include <fmt/format.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "sys/linux/interfaces_sysfs.h"

namespace brindlemoor::sys {
namespace {

struct SockDeleter {
  void operator()(nl_sock* sock) const { nl_socket_free(sock); }
};
struct CacheDeleter {
  void operator()(nl_cache* cache) const { nl_cache_free(cache); }
};
using SockPtr = std::unique_ptr<nl_sock, SockDeleter>;
using CachePtr = std::unique_ptr<nl_cache, CacheDeleter>;

Error netlink_error(int code, std::string_view what) {
  return Error(ErrorKind::other,
               fmt::format("{} failed: {} (netlink error {})", what, nl_geterror(code), code));
}

Result<SockPtr> connect_route_socket() {
  SockPtr sock(nl_socket_alloc());
  if (!sock) return fail(ErrorKind::other, "allocating a netlink socket failed");
  errno = 0;
  if (int err = nl_connect(sock.get(), NETLINK_ROUTE); err < 0) {
    // The library reports a socket that could not be made for want of descriptors as an unspecific failure;
    // the system's error names what ran out.
    if (const int os = errno; os == EMFILE || os == ENFILE || os == ENOBUFS || os == ENOMEM) {
      return fail(Error::os(os).context("opening a route netlink socket"));
    }
    return fail(netlink_error(err, "opening a route netlink socket"));
  }
  return sock;
}

template <class Alloc>
Result<CachePtr> fill_cache(Alloc alloc, std::string_view what) {
  nl_cache* raw = nullptr;
  if (int err = alloc(&raw); err < 0) return fail(netlink_error(err, what));
  return CachePtr(raw);
}

// Walks the objects of a cache in the order the kernel reported them.
template <class Object, class F>
void for_each(nl_cache* cache, F&& f) {
  for (nl_object* obj = nl_cache_get_first(cache); obj != nullptr; obj = nl_cache_get_next(obj)) {
    f(reinterpret_cast<Object*>(obj));
  }
}

std::optional<asio::ip::address_v4> to_v4(nl_addr* addr) {
  if (addr == nullptr || nl_addr_get_family(addr) != AF_INET || nl_addr_get_len(addr) != 4)
    return std::nullopt;
  asio::ip::address_v4::bytes_type bytes;
  std::memcpy(bytes.data(), nl_addr_get_binary_addr(addr), bytes.size());
  return asio::ip::address_v4(bytes);
}

std::optional<asio::ip::address_v6> to_v6(nl_addr* addr) {
  if (addr == nullptr || nl_addr_get_family(addr) != AF_INET6 || nl_addr_get_len(addr) != 16)
    return std::nullopt;
  asio::ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), nl_addr_get_binary_addr(addr), bytes.size());
  return asio::ip::address_v6(bytes);
}

// A default route of the main table: unicast, destination prefix length 0.
bool is_main_default(rtnl_route* route) {
  if (rtnl_route_get_table(route) != RT_TABLE_MAIN || rtnl_route_get_type(route) != RTN_UNICAST) return false;
  nl_addr* dst = rtnl_route_get_dst(route);
  return dst == nullptr || nl_addr_get_prefixlen(dst) == 0;
}

struct DefaultGateway {
  std::uint32_t priority;
  int family;
  nl_addr* gateway;  // owned by the route cache
};

// Operationally up: the kernel says so, or (drivers that never report an operational state) the interface is
// administratively up with its carrier on.
bool operationally_up(rtnl_link* link) {
  // RFC 2863 operational states as the kernel reports them, and the kernel's carrier flag; glibc's
  // <net/if.h>, which has to win over <linux/if.h>, names neither.
  constexpr std::uint8_t oper_unknown = 0;
  constexpr std::uint8_t oper_up = 6;
  constexpr unsigned flag_lower_up = 1u << 16;
  const auto state = rtnl_link_get_operstate(link);
  if (state == oper_up) return true;
  const unsigned flags = rtnl_link_get_flags(link);
  return state == oper_unknown && (flags & IFF_UP) != 0 && (flags & flag_lower_up) != 0;
}

class LinuxInterfaceSource final : public InterfaceSource {
 public:
  Result<std::vector<InterfaceRecord>> list_interfaces() override {
    auto sock = connect_route_socket();
    if (!sock) return fail(sock.error());
    auto links = fill_cache([&](nl_cache** c) { return rtnl_link_alloc_cache(sock->get(), AF_UNSPEC, c); },
                            "listing network interfaces");
    if (!links) return fail(links.error());
    auto addrs = fill_cache([&](nl_cache** c) { return rtnl_addr_alloc_cache(sock->get(), c); },
                            "listing interface addresses");
    if (!addrs) return fail(addrs.error());
    auto routes = fill_cache(
        [&](nl_cache** c) { return rtnl_route_alloc_cache(sock->get(), AF_UNSPEC, 0, c); }, "listing routes");
    if (!routes) return fail(routes.error());

    // Default gateways per interface, ordered by route metric (stable, so equal metrics keep the kernel's
    // order).
    std::map<int, std::vector<DefaultGateway>> gateways;
    for_each<rtnl_route>(routes->get(), [&](rtnl_route* route) {
      if (!is_main_default(route)) return;
      const int hops = rtnl_route_get_nnexthops(route);
      for (int i = 0; i < hops; ++i) {
        rtnl_nexthop* hop = rtnl_route_nexthop_n(route, i);
        nl_addr* gw = rtnl_route_nh_get_gateway(hop);
        if (gw == nullptr) continue;
        gateways[rtnl_route_nh_get_ifindex(hop)].push_back(
            {rtnl_route_get_priority(route), rtnl_route_get_family(route), gw});
      }
    });
    for (auto& [index, list] : gateways) {
      std::stable_sort(list.begin(), list.end(), [](const DefaultGateway& a, const DefaultGateway& b) {
        return a.priority < b.priority;
      });
    }

    std::vector<InterfaceRecord> records;
    for_each<rtnl_link>(links->get(), [&](rtnl_link* link) {
      InterfaceRecord record;
      const int index = rtnl_link_get_ifindex(link);
      record.if_index = static_cast<std::uint32_t>(index);
      if (const char* name = rtnl_link_get_name(link)) record.adapter_name = name;
      record.loopback = (rtnl_link_get_flags(link) & IFF_LOOPBACK) != 0;
      record.oper_up = operationally_up(link);

      const auto facts = sysfs::read_facts(record.adapter_name, record.if_index);
      const char* alias = rtnl_link_get_ifalias(link);
      record.friendly_name = (alias != nullptr && *alias != '\0') ? std::string(alias) : record.adapter_name;
      record.description = sysfs::description(facts);
      record.if_type = sysfs::iana_if_type(rtnl_link_get_arptype(link), facts);
      if (facts.speed_mbps) {
        // Linux reports one speed for both directions.
        record.receive_speed_bps = *facts.speed_mbps * 1'000'000;
        record.transmit_speed_bps = record.receive_speed_bps;
      }

      for_each<rtnl_addr>(addrs->get(), [&](rtnl_addr* addr) {
        if (rtnl_addr_get_ifindex(addr) != index) return;
        // An address still in duplicate detection, or that failed it, cannot be bound yet.
        if ((rtnl_addr_get_flags(addr) & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) != 0) return;
        const auto prefix = static_cast<std::uint8_t>(rtnl_addr_get_prefixlen(addr));
        nl_addr* local = rtnl_addr_get_local(addr);
        if (auto v4 = to_v4(local)) record.ipv4_addresses.push_back({*v4, prefix});
        if (auto v6 = to_v6(local)) record.ipv6_addresses.push_back({*v6, prefix});
      });

      if (auto it = gateways.find(index); it != gateways.end()) {
        InterfaceGateways gw;
        for (const auto& entry : it->second) {
          if (auto v4 = to_v4(entry.gateway)) gw.ipv4.push_back(*v4);
          if (auto v6 = to_v6(entry.gateway)) gw.ipv6.push_back(*v6);
        }
        if (!gw.ipv4.empty() || !gw.ipv6.empty()) record.gateway = std::move(gw);
      }
      records.push_back(std::move(record));
    });
    return records;
  }

  Result<std::uint32_t> default_interface_index() override {
    auto sock = connect_route_socket();
    if (!sock) return fail(sock.error());
    // IPv4 first; the IPv6 default route only counts on a machine without an IPv4 one.
    for (int family : {AF_INET, AF_INET6}) {
      auto routes = fill_cache(
          [&](nl_cache** c) { return rtnl_route_alloc_cache(sock->get(), family, 0, c); }, "listing routes");
      if (!routes) return fail(routes.error());
      std::optional<std::pair<std::uint32_t, int>> best;  // (metric, interface index)
      for_each<rtnl_route>(routes->get(), [&](rtnl_route* route) {
        if (!is_main_default(route) || rtnl_route_get_nnexthops(route) < 1) return;
        const int index = rtnl_route_nh_get_ifindex(rtnl_route_nexthop_n(route, 0));
        const std::uint32_t metric = rtnl_route_get_priority(route);
        if (index > 0 && (!best || metric < best->first)) best = {{metric, index}};
      });
      if (best) return static_cast<std::uint32_t>(best->second);
    }
    return fail(ErrorKind::not_found, "no default route");
  }

  Result<bool> connector_present(std::uint32_t if_index) override {
    char name[IF_NAMESIZE] = {};
    if (::if_indextoname(if_index, name) == nullptr) return fail(Error::last_os());
    const auto facts = sysfs::read_facts(name, if_index);
    if (!facts.found) return fail(ErrorKind::not_found, fmt::format("no device entry for {}", name));
    return facts.has_device;
  }
};

}  // namespace

std::unique_ptr<InterfaceSource> os_interface_source() {
  return std::make_unique<LinuxInterfaceSource>();
}

}  // namespace brindlemoor::sys
