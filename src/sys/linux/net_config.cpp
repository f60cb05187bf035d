/*
 * Configures Linux network interfaces and routes over an rtnetlink socket through libnl. It can
 * add addresses, add and delete on-link routes, and set an interface's transmit queue length.
 * open_net_config connects a single NETLINK_ROUTE socket and wraps it in RtNetlink. Each public
 * method takes the mutex, builds libnl request objects held by unique_ptrs with the matching free
 * or put function, and sends them through call. The error callback stores the kernel's errno from
 * an error reply, and error_of prefers that errno over libnl's own code.
 */
#include "sys/net_config.h"

#include <fmt/format.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <netlink/addr.h>
#include <netlink/errno.h>
#include <netlink/handlers.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>
#include <netlink/socket.h>
#include <sys/socket.h>

#include <mutex>

namespace brindlemoor::sys {
namespace {

// Turns a libnl free or put function into a unique_ptr deleter, so each handle below releases its
// object the way libnl expects.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using SockPtr = std::unique_ptr<nl_sock, Freer<nl_sock, nl_socket_free>>;
using AddrPtr = std::unique_ptr<nl_addr, Freer<nl_addr, nl_addr_put>>;
using RoutePtr = std::unique_ptr<rtnl_route, Freer<rtnl_route, rtnl_route_put>>;
using IfAddrPtr = std::unique_ptr<rtnl_addr, Freer<rtnl_addr, rtnl_addr_put>>;
using LinkPtr = std::unique_ptr<rtnl_link, Freer<rtnl_link, rtnl_link_put>>;

// Builds a libnl address of the matching family from the raw bytes (4 for IPv4, 16 for IPv6) and
// sets its prefix length. An empty pointer means libnl could not allocate, and callers report that
// as out of memory.
AddrPtr to_nl_addr(const asio::ip::address& address, std::uint8_t prefix_len) {
  AddrPtr result;
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    result.reset(nl_addr_build(AF_INET, bytes.data(), bytes.size()));
  } else {
    const auto bytes = address.to_v6().to_bytes();
    result.reset(nl_addr_build(AF_INET6, bytes.data(), bytes.size()));
  }
  if (result) nl_addr_set_prefixlen(result.get(), prefix_len);
  return result;
}

class RtNetlink final : public NetConfig {
 public:
  explicit RtNetlink(SockPtr sock) : sock_(std::move(sock)) {
    // The kernel's answer carries the errno; libnl would fold it into its own codes.
    nl_socket_modify_err_cb(sock_.get(), NL_CB_CUSTOM, &RtNetlink::on_error, this);
  }

  // NLM_F_EXCL makes an address that is already present an error rather than something quietly
  // accepted.
  Result<void> add_address(std::uint32_t if_index, const asio::ip::address& address,
                           std::uint8_t prefix_len) override {
    std::lock_guard lock(mutex_);
    IfAddrPtr request(rtnl_addr_alloc());
    AddrPtr local = to_nl_addr(address, prefix_len);
    if (!request || !local) return fail(ErrorKind::other, "out of memory");
    rtnl_addr_set_ifindex(request.get(), static_cast<int>(if_index));
    rtnl_addr_set_family(request.get(), address.is_v4() ? AF_INET : AF_INET6);
    if (int rc = rtnl_addr_set_local(request.get(), local.get()); rc < 0) return fail(error_of(rc));
    rtnl_addr_set_prefixlen(request.get(), prefix_len);
    // IFA_F_NODAD skips duplicate address detection, so an IPv6 address is usable at once instead
    // of staying tentative first.
    if (address.is_v6()) rtnl_addr_set_flags(request.get(), IFA_F_NODAD);
    // call clears last_errno_ just before the send, so a failure here cannot report an errno left
    // over from an earlier request.
    const int rc = call([&] { return rtnl_addr_add(sock_.get(), request.get(), NLM_F_EXCL); });
    if (rc < 0) return fail(error_of(rc));
    return {};
  }

  Result<void> add_route(const RouteRow& row) override {
    std::lock_guard lock(mutex_);
    Result<RoutePtr> route = build(row);
    if (!route) return fail(route.error());
    // NLM_F_EXCL turns an identical existing route into an error instead of a replacement.
    const int rc = call([&] { return rtnl_route_add(sock_.get(), route->get(), NLM_F_EXCL); });
    if (rc < 0) return fail(error_of(rc));
    return {};
  }

  Result<void> delete_route(const RouteRow& row) override {
    std::lock_guard lock(mutex_);
    Result<RoutePtr> route = build(row);
    if (!route) return fail(route.error());
    // Deletion sends the same description that build produces for add_route, so both act on the
    // route derived from the same row.
    const int rc = call([&] { return rtnl_route_delete(sock_.get(), route->get(), 0); });
    if (rc < 0) return fail(error_of(rc));
    return {};
  }

  // rtnl_link_change takes two objects. target names the interface by index only, and change
  // carries only the new txqlen, so no other link attribute is sent.
  Result<void> set_queue_length(std::uint32_t if_index, std::uint32_t packets) override {
    std::lock_guard lock(mutex_);
    LinkPtr target(rtnl_link_alloc());
    LinkPtr change(rtnl_link_alloc());
    if (!target || !change) return fail(ErrorKind::other, "out of memory");
    rtnl_link_set_ifindex(target.get(), static_cast<int>(if_index));
    rtnl_link_set_txqlen(change.get(), packets);
    const int rc = call([&] { return rtnl_link_change(sock_.get(), target.get(), change.get(), 0); });
    if (rc < 0) return fail(error_of(rc));
    return {};
  }

 private:
  // err->error holds a negative errno, so -17 is stored as 17. NL_STOP ends processing of the
  // reply, and the libnl call then returns a negative code that error_of maps to this stored
  // errno.
  static int on_error(sockaddr_nl*, nlmsgerr* err, void* self) {
    static_cast<RtNetlink*>(self)->last_errno_ = -err->error;
    return NL_STOP;
  }

  // Every send goes through here while the caller holds mutex_, so no other request can reset or
  // overwrite last_errno_ between the send and error_of.
  template <class F>
  int call(F&& f) {
    last_errno_ = 0;
    return f();
  }

  // A nonzero last_errno_ means the kernel refused the request and gives an OS error. Otherwise
  // the failure arose inside libnl, and its message text is used.
  Error error_of(int nl_code) const {
    if (last_errno_ != 0) return Error::os(last_errno_);
    return Error(ErrorKind::other, nl_geterror(nl_code));
  }

  // An on-link unicast route of the main table through the row's interface, added by an administrator.
  static Result<RoutePtr> build(const RouteRow& row) {
    // The nexthop is a raw pointer until the route takes it, so each early return below frees it
    // by hand; route and dst free themselves.
    RoutePtr route(rtnl_route_alloc());
    AddrPtr dst = to_nl_addr(row.destination.prefix, row.destination.prefix_len);
    rtnl_nexthop* hop = rtnl_route_nh_alloc();
    if (!route || !dst || !hop) {
      if (hop) rtnl_route_nh_free(hop);
      return fail(ErrorKind::other, "out of memory");
    }
    rtnl_route_set_family(route.get(), row.destination.prefix.is_v4() ? AF_INET : AF_INET6);
    if (int rc = rtnl_route_set_dst(route.get(), dst.get()); rc < 0) {
      rtnl_route_nh_free(hop);
      return fail(Error(ErrorKind::other, nl_geterror(rc)));
    }
    rtnl_route_set_table(route.get(), RT_TABLE_MAIN);
    rtnl_route_set_type(route.get(), RTN_UNICAST);
    rtnl_route_set_scope(route.get(), RT_SCOPE_LINK);
    rtnl_route_set_protocol(route.get(), RTPROT_STATIC);
    // The row's metric becomes the route's priority, which tells apart routes to the same
    // destination.
    rtnl_route_set_priority(route.get(), row.metric);
    rtnl_route_nh_set_ifindex(hop, static_cast<int>(row.if_index));
    rtnl_route_add_nexthop(route.get(), hop);  // the route owns the hop from here
    return route;
  }

  std::mutex mutex_;  // one request at a time on the socket
  SockPtr sock_;
  // Kernel errno of the latest request, or 0 when no error reply arrived. on_error writes it, call
  // resets it and error_of reads it.
  int last_errno_ = 0;
};

}  // namespace

std::string to_string(const RouteSpec& spec) {
  return fmt::format("{}/{}", spec.prefix.to_string(), spec.prefix_len);
}

Result<std::shared_ptr<NetConfig>> open_net_config() {
  SockPtr sock(nl_socket_alloc());
  if (!sock) return fail(ErrorKind::other, "out of memory");
  if (int rc = nl_connect(sock.get(), NETLINK_ROUTE); rc < 0) {
    // Any failure path frees the unconnected socket through SockPtr.
    return fail(Error(ErrorKind::other, nl_geterror(rc)).context("opening rtnetlink"));
  }
  return std::shared_ptr<NetConfig>(std::make_shared<RtNetlink>(std::move(sock)));
}

}  // namespace brindlemoor::sys
