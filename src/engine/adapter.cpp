/*
 * Sets up and tears down the Linux capture adapter. create_adapter opens the TUN device, adds its
 * IPv4 address, tries to lengthen its queue and hands its DNS servers to resolvectl.
 * configure_tunnel adds the IPv6 address when IPv6 is on, installs the capture routes and loosens
 * reverse-path filtering. It returns an InstalledRoutes that owns those rows and the guard and
 * removes them when destroyed or assigned over; put_back_missing re-adds any rows that have gone
 * missing. remove_stale_routes clears what an earlier run left behind.
 */
#include "engine/adapter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "log/log.h"
#include "net/links.h"
#include "sys/gai_conf.h"
#include "sys/utf8.h"

namespace brindlemoor::engine {
namespace {

constexpr std::string_view log_target = "brindlemoor_lib::engine";

sys::RouteRow row_for(std::uint32_t if_index, const RouteSpec& spec) {
  // Every capture route gets the same metric.
  return {if_index, spec, capture_route_metric};
}

// False when IPv6 is switched off for the adapter (net.ipv6.conf.all.disable_ipv6 reaches new interfaces
// too); an unreadable setting counts as on.
bool ipv6_enabled(const sys::SystemPaths& paths) {
  std::ifstream setting(paths.proc_sys_net / "ipv6" / "conf" / std::string(adapter_name) / "disable_ipv6");
  std::string value;
  // A missing or unreadable file makes the read fail, which counts as enabled; otherwise only the
  // value "1" disables IPv6.
  return !(setting >> value) || value != "1";
}

}  // namespace

std::span<const RouteSpec> capture_routes(bool ipv6) {
  static const std::array<RouteSpec, 5> routes = {
      RouteSpec{asio::ip::make_address("0.0.0.0"), 1},   RouteSpec{asio::ip::make_address("128.0.0.0"), 2},
      RouteSpec{asio::ip::make_address("192.0.0.0"), 3}, RouteSpec{asio::ip::make_address("::"), 1},
      RouteSpec{asio::ip::make_address("8000::"), 1},
  };
  constexpr std::size_t ipv4_routes = 3;
  // The IPv4 routes are the first three entries, so first(3) leaves out both IPv6 routes.
  return std::span<const RouteSpec>(routes).first(ipv6 ? routes.size() : ipv4_routes);
}

bool InstalledRoutes::captures_ipv6() const {
  return std::any_of(rows_.begin(), rows_.end(),
                     [](const sys::RouteRow& row) { return row.destination.prefix.is_v6(); });
}

InstalledRoutes::InstalledRoutes(std::shared_ptr<sys::NetConfig> net, std::vector<sys::RouteRow> rows,
                                 sys::ReversePathGuard reverse_path)
    : net_(std::move(net)), rows_(std::move(rows)), reverse_path_(std::move(reverse_path)) {}

// This object's own routes are deleted and its guard restored before it takes over the other's.
// The moved-from net_ becomes null, so the other's later remove deletes no routes.
InstalledRoutes& InstalledRoutes::operator=(InstalledRoutes&& other) noexcept {
  if (this != &other) {
    remove();
    net_ = std::move(other.net_);
    rows_ = std::move(other.rows_);
    reverse_path_ = std::move(other.reverse_path_);
  }
  return *this;
}

Result<std::vector<RouteSpec>> InstalledRoutes::put_back_missing() {
  std::vector<RouteSpec> put_back;
  // Without a NetConfig nothing can be re-added, and the list comes back empty.
  if (!net_) return put_back;
  for (const sys::RouteRow& row : rows_) {
    // Rows that already exist are not listed. Any other error stops the pass, and the rows
    // re-added before it stay in place.
    const Result<void> added = net_->add_route(row);
    if (added) {
      put_back.push_back(row.destination);
    } else if (added.error().kind() != ErrorKind::already_exists) {
      return fail(added.error().context("adding a route"));
    }
  }
  return put_back;
}

InstalledRoutes::~InstalledRoutes() {
  remove();
}

void InstalledRoutes::remove() {
  if (net_) {
    // Delete errors are ignored so that every row is still tried.
    for (const sys::RouteRow& row : rows_) (void)net_->delete_route(row);
  }
  rows_.clear();
  // Only once the routes are gone: strict filtering is right again.
  reverse_path_.restore();
}

Result<void> check_status(const Result<void>& status, std::string_view action) {
  // already_exists counts as success, so configuring again over leftovers goes ahead.
  if (status || status.error().kind() == ErrorKind::already_exists) return {};
  return fail(status.error().context(action));
}

Result<void> check_tun_device(const sys::SystemPaths& paths) {
  std::error_code ec;
  // The error_code overload does not throw; a check that fails counts as missing.
  if (!std::filesystem::exists(paths.tun_device, ec)) {
    return fail(ErrorKind::not_found, fmt::format("{} is missing", paths.tun_device.string()));
  }
  return {};
}

Result<sys::TunDevice> create_adapter(const asio::any_io_executor& executor,
                                      std::span<const asio::ip::address> dns_servers, sys::NetConfig& net,
                                      sys::CommandRunner& runner, const sys::SystemPaths& paths) {
  Result<sys::TunDevice> device =
      sys::TunDevice::open(executor, adapter_name, adapter_mtu, {.offload = true, .multi_queue = true});
  if (!device) return fail(device.error());
  const Result<void> added =
      net.add_address(static_cast<std::uint32_t>(device->index()), adapter_ipv4, adapter_ipv4_prefix_len);
  if (Result<void> checked = check_status(added, "adding an address"); !checked) return fail(checked.error());
  // A shorter queue only costs drops under bursts; the adapter works either way.
  if (Result<void> queued =
          net.set_queue_length(static_cast<std::uint32_t>(device->index()), adapter_queue_length);
      !queued) {
    BM_DEBUG(log_target, "couldn't lengthen the adapter's queue: {}", queued.error().message());
  }
  set_adapter_dns(runner, paths, device->name(), dns_servers);
  return device;
}

void set_adapter_dns(sys::CommandRunner& runner, const sys::SystemPaths& paths, std::string_view if_name,
                     std::span<const asio::ip::address> dns_servers) {
  // An empty server list leaves the adapter's DNS untouched.
  if (dns_servers.empty()) return;
  std::error_code ec;
  if (!std::filesystem::exists(paths.resolvectl, ec)) {
    BM_INFO(log_target, "systemd-resolved is not available, so the adapter gets no DNS servers");
    return;
  }
  std::vector<std::string> dns_args = {"dns", std::string(if_name)};
  for (const auto& server : dns_servers) dns_args.push_back(server.to_string());
  // "~." makes the adapter's servers the ones for every name, not only for a domain of its own.
  std::vector<std::string> domain_args = {"domain", std::string(if_name), "~."};
  // The two commands run in order, and the first failure logs and stops, so no domain is set when
  // setting the servers failed.
  for (const auto* args : {&dns_args, &domain_args}) {
    Result<sys::CommandOutput> ran = runner.run(paths.resolvectl, *args);
    if (ran && ran->exit_code == 0) continue;
    // The reason is the command's trimmed output, or the launch error. When the output is empty,
    // the log shows the exit code instead.
    const std::string why =
        ran ? std::string(sys::utf8::trim(sys::utf8::decode_lossy(ran->output))) : ran.error().message();
    BM_WARN(log_target, "couldn't give the adapter its DNS servers: {}",
            why.empty() && ran ? fmt::format("resolvectl ended with code {}", ran->exit_code) : why);
    return;
  }
}

Result<sys::RouteRow> add_route(sys::NetConfig& net, std::uint32_t if_index, const RouteSpec& spec) {
  const sys::RouteRow row = row_for(if_index, spec);
  if (Result<void> added = check_status(net.add_route(row), "adding a route"); !added)
    return fail(added.error());
  return row;
}

namespace {

// Adds every route in order; at the first error deletes those added before it, first to last.
Result<std::vector<sys::RouteRow>> add_route_rows(sys::NetConfig& net, std::uint32_t if_index,
                                                  std::span<const RouteSpec> specs) {
  std::vector<sys::RouteRow> rows;
  rows.reserve(specs.size());
  for (const RouteSpec& spec : specs) {
    Result<sys::RouteRow> row = add_route(net, if_index, spec);
    if (!row) {
      // Rolls back the rows already added, so a failure leaves none of this call's routes
      // installed.
      for (const sys::RouteRow& added : rows) (void)net.delete_route(added);
      return fail(row.error());
    }
    rows.push_back(*row);
  }
  return rows;
}

}  // namespace

Result<InstalledRoutes> add_routes(std::shared_ptr<sys::NetConfig> net, std::uint32_t if_index,
                                   std::span<const RouteSpec> specs) {
  Result<std::vector<sys::RouteRow>> rows = add_route_rows(*net, if_index, specs);
  if (!rows) return fail(rows.error());
  // Unlike configure_tunnel, no reverse-path guard is handed over here.
  return InstalledRoutes(std::move(net), std::move(*rows));
}

Result<InstalledRoutes> configure_tunnel(std::shared_ptr<sys::NetConfig> net, std::uint32_t if_index,
                                         const sys::SystemPaths& paths) {
  bool ipv6 = ipv6_enabled(paths);
  if (ipv6) {
    const Result<void> address = net->add_address(if_index, adapter_ipv6, adapter_ipv6_prefix_len);
    // A kernel without IPv6 at all says so only here.
    ipv6 = address || address.error().os_code() != EAFNOSUPPORT;
    if (Result<void> checked = check_status(address, "adding an address"); ipv6 && !checked)
      return fail(checked.error());
  }
  if (!ipv6) BM_INFO(log_target, "IPv6 is switched off on this machine: only IPv4 is captured");
  Result<std::vector<sys::RouteRow>> rows = add_route_rows(*net, if_index, capture_routes(ipv6));
  if (!rows) return fail(rows.error());
  Result<sys::ReversePathGuard> loose = sys::loosen_reverse_path(paths);
  // The routes just added are deleted again, so a failure here leaves no capture routes behind.
  if (!loose) {
    for (const sys::RouteRow& added : *rows) (void)net->delete_route(added);
    return fail(loose.error());
  }
  return InstalledRoutes(std::move(net), std::move(*rows), std::move(*loose));
}

void remove_stale_routes(sys::NetConfig& net, sys::InterfaceSource& interfaces,
                         const sys::SystemPaths& paths) {
  // Stale reverse-path and gai.conf changes are cleaned up first, whether or not the interfaces
  // can be listed.
  sys::remove_stale_reverse_path(paths);
  sys::remove_stale_gai_conf(paths.gai_conf);
  Result<std::vector<sys::InterfaceRecord>> listed = interfaces.list_interfaces();
  if (!listed) return;
  const std::optional<sys::InterfaceRecord> own = net::find_own_adapter(std::move(*listed));
  if (!own) return;
  // Deletion is tried for each capture route on the leftover adapter; only the routes actually
  // deleted are logged.
  for (const RouteSpec& spec : capture_routes()) {
    if (net.delete_route(row_for(own->if_index, spec))) {
      BM_INFO(log_target, "removed stale route {}/{}", spec.prefix.to_string(), spec.prefix_len);
    }
  }
}

}  // namespace brindlemoor::engine
