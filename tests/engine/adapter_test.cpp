/*
 * Exercises the adapter setup and cleanup calls against fakes: FakeNetConfig keeps routes in a
 * kernel-like table, and a temporary folder holds every system path (procfs, the state record,
 * gai.conf, resolvectl and the tun device). configure_tunnel adds the address, then the capture
 * routes, then loosens reverse-path filtering, saving the old value in the state record. The
 * InstalledRoutes it returns undoes all of this when it is dropped. remove_stale_routes clears
 * what a killed run left behind, touching only the own adapter. RecordingRunner captures the
 * resolvectl command lines that set_adapter_dns builds.
 */
#include "engine/adapter.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <vector>

#include "support/capture_logger.h"
#include "support/fake_interfaces.h"
#include "support/temp_folder.h"
#include "sys/gai_conf.h"

namespace brindlemoor::engine {
namespace {

using sys::RouteRow;
using testing::read_text;
using testing::TempFolder;
using testing::write_text;

// Keeps the routes in a table like the kernel's, records every call, and fails the calls it is told to.
class FakeNetConfig final : public sys::NetConfig {
 public:
  // The attempt is recorded before the injected error is returned, so addresses also counts
  // requests that failed.
  Result<void> add_address(std::uint32_t if_index, const asio::ip::address& address,
                           std::uint8_t prefix_len) override {
    addresses.push_back({if_index, {address, prefix_len}, 0});
    if (address_error) return fail(Error::os(address_error));
    return {};
  }
  // route_adds counts every attempt, failed ones included, so fail_route_add = 4 fails the fourth
  // add whatever happened before it. A row already in the table gives EEXIST, as the kernel would.
  Result<void> add_route(const RouteRow& row) override {
    ++route_adds;
    if (route_adds == fail_route_add) return fail(Error::os(EPERM));
    if (std::find(table.begin(), table.end(), row) != table.end()) return fail(Error::os(EEXIST));
    table.push_back(row);
    return {};
  }
  Result<void> set_queue_length(std::uint32_t, std::uint32_t) override { return {}; }
  // Every attempt is recorded, even for a row that is absent, which then gets ESRCH.
  Result<void> delete_route(const RouteRow& row) override {
    deleted.push_back(row);
    const auto it = std::find(table.begin(), table.end(), row);
    if (it == table.end()) return fail(Error::os(ESRCH));
    table.erase(it);
    return {};
  }

  std::vector<RouteRow> addresses;  // as rows: interface and address/length
  std::vector<RouteRow> table;
  std::vector<RouteRow> deleted;
  int route_adds = 0;
  int fail_route_add = 0;  // the n-th add fails (1-based); 0: none
  int address_error = 0;
};

// The rows configure_tunnel is expected to add on if_index, in capture_routes order, with 0 as the
// fake stores it.
std::vector<RouteRow> capture_rows(std::uint32_t if_index) {
  std::vector<RouteRow> rows;
  for (const auto& spec : capture_routes()) rows.push_back({if_index, spec, 0});
  return rows;
}

class Adapter : public ::testing::Test {
 protected:
  // Every path points into the temporary folder, and rp_filter starts at "1" (strict), so the
  // tests can see it loosened and put back.
  Adapter() {
    paths.proc_sys_net = dir / "proc";
    paths.state_record = dir / "run" / "state.json";
    paths.gai_conf = dir / "gai.conf";
    paths.resolvectl = dir / "resolvectl";
    paths.tun_device = dir / "tun";
    write_text(rp_filter(), "1");  // procfs files take a write at offset 0 as the whole value
  }
  std::filesystem::path rp_filter() const { return paths.proc_sys_net / "ipv4/conf/all/rp_filter"; }

  TempFolder dir;
  sys::SystemPaths paths;
  // configure_tunnel receives the shared pointer, while remove_stale_routes is given a reference
  // to the same object.
  std::shared_ptr<FakeNetConfig> net = std::make_shared<FakeNetConfig>();
  net::testing::FakeInterfaces interfaces;
};

TEST_F(Adapter, CaptureRoutesCoverUnicastInOrder) {
  auto texts = [](std::span<const RouteSpec> specs) {
    std::vector<std::string> out;
    for (const auto& spec : specs) out.push_back(sys::to_string(spec));
    return out;
  };
  // Everything below 224.0.0.0: multicast and broadcast keep the machine's own routes.
  EXPECT_EQ(texts(capture_routes()),
            (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/2", "192.0.0.0/3", "::/1", "8000::/1"}));
  // Passing false leaves out both IPv6 halves.
  EXPECT_EQ(texts(capture_routes(false)),
            (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/2", "192.0.0.0/3"}));
}

TEST_F(Adapter, WithIpv6SwitchedOffOnlyIpv4IsCaptured) {
  std::vector<RouteRow> ipv4_rows;
  for (const auto& spec : capture_routes(false)) ipv4_rows.push_back({7, spec, 0});
  // Switched off for the adapter (as net.ipv6.conf.all.disable_ipv6 does for every new interface), or absent
  // from the kernel, which only the address request tells.
  for (const bool kernel_without_ipv6 : {false, true}) {
    // When IPv6 is switched off, no address is requested at all. On a kernel without IPv6, the
    // request is made and fails with EAFNOSUPPORT, yet setup still succeeds.
    SCOPED_TRACE(kernel_without_ipv6 ? "kernel without IPv6" : "switched off");
    auto fresh = std::make_shared<FakeNetConfig>();
    if (kernel_without_ipv6) {
      fresh->address_error = EAFNOSUPPORT;
    } else {
      write_text(paths.proc_sys_net / "ipv6/conf/Brindlemoor/disable_ipv6", "1\n");
    }
    Result<InstalledRoutes> routes = configure_tunnel(fresh, 7, paths);
    ASSERT_TRUE(routes.has_value()) << routes.error().message();
    EXPECT_EQ(fresh->addresses.size(), kernel_without_ipv6 ? 1u : 0u);
    EXPECT_EQ(routes->rows(), ipv4_rows);
    EXPECT_FALSE(routes->captures_ipv6());
    // Removed so that the next pass, and the final call below, find IPv6 switched on.
    std::filesystem::remove(paths.proc_sys_net / "ipv6/conf/Brindlemoor/disable_ipv6");
  }
  // Here there is neither the sysctl file nor an injected error, so IPv6 is captured.
  Result<InstalledRoutes> both = configure_tunnel(net, 7, paths);
  ASSERT_TRUE(both.has_value());
  EXPECT_TRUE(both->captures_ipv6());
}

TEST_F(Adapter, ConfigureTunnelInstallsAndDroppingUndoes) {
  {
    Result<InstalledRoutes> routes = configure_tunnel(net, 7, paths);
    ASSERT_TRUE(routes.has_value()) << routes.error().message();
    ASSERT_EQ(net->addresses.size(), 1u);
    EXPECT_EQ(net->addresses[0].if_index, 7u);
    EXPECT_EQ(net->addresses[0].destination, (RouteSpec{asio::ip::make_address("fd77:6d70::1"), 64}));
    EXPECT_EQ(net->table, capture_rows(7));
    EXPECT_EQ(routes->rows(), capture_rows(7));
    // "2" means loose filtering, and the record keeps the earlier "1" so it can be restored.
    EXPECT_EQ(read_text(rp_filter()), "2");
    EXPECT_NE(read_text(paths.state_record).find("\"ipv4/conf/all/rp_filter\":\"1\""), std::string::npos);
  }
  EXPECT_TRUE(net->table.empty());
  // The deletions follow the same order as the adds.
  EXPECT_EQ(net->deleted, capture_rows(7));  // first to last
  EXPECT_EQ(read_text(rp_filter()), "1");
  EXPECT_FALSE(std::filesystem::exists(paths.state_record));
}

// An EEXIST answer to the address request and a route that is already present are both treated as
// success, so the returned rows still number all five.
TEST_F(Adapter, ExistingAddressAndRoutesCountAsCreated) {
  net->address_error = EEXIST;
  net->table = {capture_rows(7)[0]};
  Result<InstalledRoutes> routes = configure_tunnel(net, 7, paths);
  ASSERT_TRUE(routes.has_value()) << routes.error().message();
  EXPECT_EQ(routes->rows(), capture_rows(7));
  // Overwriting the result with an error drops the InstalledRoutes, which deletes every row it
  // holds.
  routes = fail(ErrorKind::other, "dropped");
  EXPECT_TRUE(net->table.empty());  // the route that was there already is deleted with the others
}

TEST_F(Adapter, AFailedRouteTakesBackTheOnesBeforeIt) {
  // With the fourth add failing, the three IPv4 rows already added are deleted, and filtering is
  // never reached.
  net->fail_route_add = 4;  // ::/1
  const Result<InstalledRoutes> routes = configure_tunnel(net, 7, paths);
  ASSERT_FALSE(routes.has_value());
  EXPECT_EQ(routes.error().message(), "adding a route failed: Operation not permitted (os error 1)");
  EXPECT_TRUE(net->table.empty());
  EXPECT_EQ(net->deleted,
            (std::vector<RouteRow>{capture_rows(7)[0], capture_rows(7)[1], capture_rows(7)[2]}));
  EXPECT_EQ(read_text(rp_filter()), "1");  // untouched
}

TEST_F(Adapter, AFailedAddressAddsNoRoute) {
  net->address_error = EACCES;
  const Result<InstalledRoutes> routes = configure_tunnel(net, 7, paths);
  ASSERT_FALSE(routes.has_value());
  EXPECT_EQ(routes.error().message(), "adding an address failed: Permission denied (os error 13)");
  // A failed address request stops setup before any route is attempted.
  EXPECT_EQ(net->route_adds, 0);
}

TEST_F(Adapter, ReversePathThatCannotBeLoosenedFailsWithoutRoutes) {
  // Without the file the write fails. Because routes are added before filtering is loosened, all
  // five are then deleted.
  std::filesystem::remove(rp_filter());
  const Result<InstalledRoutes> routes = configure_tunnel(net, 7, paths);
  ASSERT_FALSE(routes.has_value());
  EXPECT_EQ(routes.error().message(),
            "loosening reverse-path filtering failed: No such file or directory (os error 2)");
  EXPECT_TRUE(net->table.empty());
  EXPECT_EQ(net->deleted, capture_rows(7));
}

TEST_F(Adapter, AlreadyLooseReversePathIsLeftAlone) {
  // A value that is already loose, trailing newline included, produces no state record and stays
  // byte for byte the same after drop.
  write_text(rp_filter(), "2\n");
  {
    Result<InstalledRoutes> routes = configure_tunnel(net, 7, paths);
    ASSERT_TRUE(routes.has_value());
    EXPECT_FALSE(std::filesystem::exists(paths.state_record));
  }
  EXPECT_EQ(read_text(rp_filter()), "2\n");
}

TEST_F(Adapter, StaleRoutesAreRemovedOnlyOnTheOwnAdapter) {
  testing::CaptureLogger logger;
  // Rows for interfaces 3 and 9. Since no listed interface is the own adapter, nothing may be
  // deleted.
  net->table = {capture_rows(3)[0], capture_rows(3)[3], capture_rows(9)[1]};  // 9: someone else's interface
  interfaces.list = std::vector<sys::InterfaceRecord>{net::testing::ethernet("eth0", 9)};
  remove_stale_routes(*net, interfaces, paths);
  EXPECT_TRUE(net->deleted.empty()) << "no adapter of ours: nothing is deleted";
  EXPECT_TRUE(logger.records().empty());

  // A failed interface listing also leaves the table alone.
  interfaces.list = fail(ErrorKind::other, "netlink refused");
  remove_stale_routes(*net, interfaces, paths);
  EXPECT_TRUE(net->deleted.empty()) << "no list: nothing is deleted";

  // The own adapter is recognised as link discovery recognises it: by its name, its friendly name or its
  // address.
  sys::InterfaceRecord by_name = net::testing::ethernet("Brindlemoor", 3);
  // Clearing the addresses leaves the name as the only thing that matches.
  by_name.ipv4_addresses.clear();
  sys::InterfaceRecord by_friendly_name = net::testing::ethernet("tun7", 3);
  by_friendly_name.friendly_name = "Brindlemoor";
  sys::InterfaceRecord by_address = net::testing::ethernet("tun7", 3);
  by_address.ipv4_addresses = {{asio::ip::make_address_v4("10.77.0.1"), 24}};
  for (const sys::InterfaceRecord& own : {by_name, by_friendly_name, by_address}) {
    SCOPED_TRACE(own.adapter_name);
    // The table and the deletions are reset on each pass so every recognition path starts from the
    // same state.
    net->table = {capture_rows(3)[0], capture_rows(3)[3], capture_rows(9)[1]};
    net->deleted.clear();
    testing::CaptureLogger removals;
    interfaces.list = std::vector<sys::InterfaceRecord>{net::testing::ethernet("eth0", 9), own};
    remove_stale_routes(*net, interfaces, paths);
    // Only interface 3's rows go. Interface 9's row stays, and each removal is logged with its
    // destination.
    EXPECT_EQ(net->deleted, capture_rows(3));
    EXPECT_EQ(net->table, (std::vector<RouteRow>{capture_rows(9)[1]}));
    std::vector<std::string> messages;
    for (const auto& r : removals.records()) {
      EXPECT_EQ(r.target, "brindlemoor_lib::engine");
      messages.push_back(r.message);
    }
    EXPECT_EQ(messages,
              (std::vector<std::string>{"removed stale route 0.0.0.0/1", "removed stale route ::/1"}));
  }
}

TEST_F(Adapter, StaleStateOfAKilledRunIsPutBack) {
  // What a run leaves when it is killed while on: loose filtering with its record, and the gai.conf block.
  const std::string gai = "# mine\n";
  // prefer_ipv4_in_gai_conf adds its block to the user's text. Cleanup has to strip it and give
  // back exactly "# mine\n".
  write_text(paths.gai_conf, sys::prefer_ipv4_in_gai_conf(gai).text);
  write_text(rp_filter(), "2");
  write_text(paths.state_record, R"({"sysctl":{"ipv4/conf/all/rp_filter":"1"}})");

  testing::CaptureLogger logger;
  remove_stale_routes(*net, interfaces, paths);
  EXPECT_EQ(read_text(rp_filter()), "1");
  EXPECT_FALSE(std::filesystem::exists(paths.state_record));
  EXPECT_EQ(read_text(paths.gai_conf), gai);
  EXPECT_TRUE(logger.contains(log::Level::info, "brindlemoor_lib::sys::linux::reverse_path",
                              "restored reverse-path filtering left loose by an earlier run"));
}

TEST_F(Adapter, RecordEntriesOutsideTheFiltersAreNotWritten) {
  // ip_forward is in the record but outside the reverse-path filters, so its "0" must survive.
  write_text(paths.proc_sys_net / "ipv4/ip_forward", "0");
  write_text(
      paths.state_record,
      R"({"sysctl":{"ipv4/ip_forward":"1","ipv4/conf/../../x/rp_filter":"1","ipv4/conf/all/rp_filter":"x"}})");
  remove_stale_routes(*net, interfaces, paths);
  EXPECT_EQ(read_text(paths.proc_sys_net / "ipv4/ip_forward"), "0");
  EXPECT_EQ(read_text(rp_filter()), "1");
  EXPECT_FALSE(std::filesystem::exists(paths.state_record));
}

TEST_F(Adapter, TheTunDeviceMustExist) {
  // Only existence is checked: an empty file counts as the device.
  const Result<void> missing = check_tun_device(paths);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), paths.tun_device.string() + " is missing");
  EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);
  write_text(paths.tun_device, "");
  EXPECT_TRUE(check_tun_device(paths).has_value());
}

class RecordingRunner final : public sys::CommandRunner {
 public:
  // Each call is flattened into one line of the program and its space-separated arguments, and the
  // same answer is returned every time.
  Result<sys::CommandOutput> run(const std::filesystem::path& program,
                                 std::span<const std::string> args) override {
    calls.push_back(program.string());
    for (const auto& a : args) calls.back() += " " + a;
    return answer;
  }
  std::vector<std::string> calls;
  Result<sys::CommandOutput> answer = sys::CommandOutput{0, ""};
};

TEST_F(Adapter, DnsServersGoThroughResolvedWhenItIsThere) {
  const std::vector<asio::ip::address> dns = {asio::ip::make_address("8.8.8.8"),
                                              asio::ip::make_address("2606:4700:4700::1111")};
  testing::CaptureLogger logger;
  RecordingRunner runner;
  // With no resolvectl file, nothing runs and only an info line is logged.
  set_adapter_dns(runner, paths, "Brindlemoor", dns);
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_TRUE(logger.contains(log::Level::info, "brindlemoor_lib::engine",
                              "systemd-resolved is not available, so the adapter gets no DNS servers"));

  write_text(paths.resolvectl, "");
  set_adapter_dns(runner, paths, "Brindlemoor", {});
  EXPECT_TRUE(runner.calls.empty()) << "an empty list sets nothing";
  set_adapter_dns(runner, paths, "Brindlemoor", dns);
  const std::string tool = paths.resolvectl.string();
  // One call sets the servers. The "~." domain then routes every lookup through the adapter.
  EXPECT_EQ(runner.calls, (std::vector<std::string>{tool + " dns Brindlemoor 8.8.8.8 2606:4700:4700::1111",
                                                    tool + " domain Brindlemoor ~."}));

  // A nonzero exit is logged as a warning that quotes the tool's output without its trailing
  // newline.
  runner.answer = sys::CommandOutput{
      1, "Failed to set DNS configuration: Unit dbus-org.freedesktop.resolve1.service not found.\n"};
  set_adapter_dns(runner, paths, "Brindlemoor", dns);
  EXPECT_TRUE(
      logger.contains(log::Level::warn, "brindlemoor_lib::engine",
                      "couldn't give the adapter its DNS servers: Failed to set DNS configuration: Unit "
                      "dbus-org.freedesktop.resolve1.service not found."));
}

}  // namespace
}  // namespace brindlemoor::engine
