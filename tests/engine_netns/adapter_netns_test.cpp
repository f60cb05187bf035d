// The adapter, its addresses and the capture routes on a real TUN device in a namespace of the test's own:
// they appear, vanish again when dropped, and what a killed run leaves is cleaned up by the next start.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/adapter.h"
#include "support/capture_logger.h"
#include "support/netns.h"
#include "sys/gai_conf.h"

namespace brindlemoor::engine {
namespace {

using namespace std::chrono_literals;
using testing::Netns;

// A command runner that fails for every program, so any attempt by the adapter code to start an
// external tool shows up as an error.
class NoCommands final : public sys::CommandRunner {
 public:
  Result<sys::CommandOutput> run(const std::filesystem::path& program,
                                 std::span<const std::string>) override {
    // The message names the program, which makes an unexpected call visible in the failing result.
    return fail(ErrorKind::unsupported, program.string() + " must not run in this test");
  }
};

// Reads a whole file as raw bytes; a missing file reads as an empty string.
std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Everything outside the namespace that the capture writes goes to a folder of the test's own.
class Scratch {
 public:
  // The name joins the pid and a counter, and any folder left under that name is cleared first.
  // Only the three paths below are redirected into it; everything else in `paths` keeps its
  // defaults.
  Scratch()
      : dir_(std::filesystem::temp_directory_path() /
             ("bm-adapter-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++))) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    paths.state_record = dir_ / "run" / "capture-state.json";
    paths.gai_conf = dir_ / "gai.conf";
    // A path that is never created there, so no resolver control tool is found.
    paths.resolvectl = dir_ / "no-resolvectl";
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& dir() const { return dir_; }

  sys::SystemPaths paths;  // the kernel settings are those of the calling thread's namespace

 private:
  // Shared by every Scratch in the process, so folders within one run never collide.
  static inline int counter_ = 0;
  std::filesystem::path dir_;
};

std::string rp_filter(const Netns& ns) {
  // Reads the kernel's own file from inside the namespace, where each namespace has its own value:
  // "1" before capture, "2" while the capture is in place.
  return ns.run([] { return read_text("/proc/sys/net/ipv4/conf/all/rp_filter"); });
}

std::string ip_output(const Netns& ns, std::vector<std::string> args) {
  // Prepends the program name, so callers pass only the arguments of `ip`.
  args.insert(args.begin(), "ip");
  return ns.exec(args).output;
}

TEST(AdapterNetns, AddressesAndRoutesAppearAndVanish) {
  Netns ns("adup");
  ns.set_sysctl("net/ipv4/conf/all/rp_filter", "1");
  Scratch scratch;
  asio::io_context io;
  NoCommands no_commands;

  // Everything is created on a thread inside the namespace. The results are returned as owning
  // pointers so that the later resets can also run inside it.
  auto [net, device, routes] = ns.run([&] {
    std::shared_ptr<sys::NetConfig> net = sys::open_net_config().value();
    Result<sys::TunDevice> device = create_adapter(io.get_executor(), {}, *net, no_commands, scratch.paths);
    // Throws from inside the namespace call so the failure reaches the test with its message.
    if (!device) throw std::runtime_error(device.error().message());
    Result<InstalledRoutes> routes =
        configure_tunnel(net, static_cast<std::uint32_t>(device->index()), scratch.paths);
    if (!routes) throw std::runtime_error(routes.error().message());
    return std::make_tuple(net, std::make_unique<sys::TunDevice>(std::move(*device)),
                           std::make_unique<InstalledRoutes>(std::move(*routes)));
  });

  // The single-line link output must show the adapter's MTU, its queue length and that it is up.
  const std::string link = ip_output(ns, {"-o", "link", "show", "Brindlemoor"});
  EXPECT_NE(link.find("mtu 1500"), std::string::npos) << link;
  EXPECT_NE(link.find("qlen 10000"), std::string::npos) << link;
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  EXPECT_NE(ip_output(ns, {"-o", "-4", "addr", "show", "dev", "Brindlemoor"}).find("inet 10.77.0.1/24"),
            std::string::npos);
  const std::string address6 = ip_output(ns, {"-o", "-6", "addr", "show", "dev", "Brindlemoor"});
  EXPECT_NE(address6.find("inet6 fd77:6d70::1/64"), std::string::npos) << address6;
  // "nodad" means the IPv6 address skips duplicate address detection, so it can be used at once.
  EXPECT_NE(address6.find("nodad"), std::string::npos) << address6;
  const std::string routes4 = ip_output(ns, {"-4", "route", "show", "dev", "Brindlemoor"});
  const std::string routes6 = ip_output(ns, {"-6", "route", "show", "dev", "Brindlemoor"});
  EXPECT_NE(routes4.find("0.0.0.0/1 proto static scope link"), std::string::npos) << routes4;
  EXPECT_NE(routes4.find("128.0.0.0/2 proto static scope link"), std::string::npos) << routes4;
  EXPECT_NE(routes4.find("192.0.0.0/3 proto static scope link"), std::string::npos) << routes4;
  // The two /1 prefixes cover the whole IPv6 space.
  EXPECT_NE(routes6.find("::/1 proto static"), std::string::npos) << routes6;
  EXPECT_NE(routes6.find("8000::/1 proto static"), std::string::npos) << routes6;
  // Any destination now leaves through the adapter.
  EXPECT_NE(ip_output(ns, {"route", "get", "203.0.113.10"}).find("dev Brindlemoor"), std::string::npos);
  EXPECT_NE(ip_output(ns, {"route", "get", "2001:db8::1"}).find("dev Brindlemoor"), std::string::npos);
  // Loose reverse-path filtering while the capture is in place.
  EXPECT_EQ(rp_filter(ns), "2\n");

  // A second configuration of the same adapter: the address and the routes exist already, which counts as
  // success; its holder deletes the routes like any others.
  ns.run([&] {
    // Routes and address that already exist must count as success, not as an error.
    Result<InstalledRoutes> again =
        configure_tunnel(net, static_cast<std::uint32_t>(device->index()), scratch.paths);
    EXPECT_TRUE(again.has_value()) << again.error().message();
    // Five rows: the three IPv4 and the two IPv6 routes.
    EXPECT_EQ(again->rows().size(), 5u);
  });
  // `again` was destroyed when the lambda returned, and it deleted the same routes, so they are
  // gone before the first holder drops.
  EXPECT_EQ(ip_output(ns, {"-4", "route", "show", "dev", "Brindlemoor"}).find("0.0.0.0/1"),
            std::string::npos);
  // Runs inside the namespace, so the holder's undo of the routes, rp_filter and state record acts
  // on the namespace's settings.
  ns.run([&] { routes.reset(); });

  const std::string left4 = ip_output(ns, {"-4", "route", "show", "dev", "Brindlemoor"});
  for (const char* prefix : {"0.0.0.0/1", "128.0.0.0/2", "192.0.0.0/3"}) {
    EXPECT_EQ(left4.find(prefix), std::string::npos) << left4;
  }
  EXPECT_EQ(ip_output(ns, {"-6", "route", "show", "dev", "Brindlemoor"}).find("/1 "), std::string::npos);
  EXPECT_EQ(rp_filter(ns), "1\n");
  // The state record is removed once everything it recorded has been put back.
  EXPECT_FALSE(std::filesystem::exists(scratch.paths.state_record));

  ns.run([&] { device.reset(); });
  // Nothing else deletes the link: closing the TUN device's descriptor is what removes it.
  EXPECT_FALSE(ns.exec({"ip", "link", "show", "Brindlemoor"}).ok()) << "the adapter goes with its device";
}

TEST(AdapterNetns, StaleRoutesAreRemovedOnlyFromTheOwnAdapter) {
  Netns ns("adst");
  Scratch scratch;
  asio::io_context io;
  // A bare adapter with the expected name and no configuration; the "stale" routes are added by
  // hand below.
  auto device = ns.run([&] {
    return std::make_unique<sys::TunDevice>(
        sys::TunDevice::open(io.get_executor(), "Brindlemoor", 1500).value());
  });
  ns.ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"});
  ns.ip({"link", "set", "v0", "up"});
  ns.ip({"link", "set", "v1", "up"});
  ns.ip({"route", "add", "0.0.0.0/1", "dev", "Brindlemoor", "proto", "static", "metric", "0"});
  ns.ip({"-6", "route", "add", "8000::/1", "dev", "Brindlemoor", "proto", "static", "metric", "0"});
  // A route of the same kind on another device, which must survive: only routes through the
  // engine's own adapter count as stale.
  ns.ip({"route", "add", "128.0.0.0/1", "dev", "v0", "proto", "static", "metric", "0"});

  testing::CaptureLogger logger;
  ns.run([&] {
    remove_stale_routes(*sys::open_net_config().value(), *sys::os_interface_source(), scratch.paths);
  });

  EXPECT_EQ(ip_output(ns, {"-4", "route", "show", "dev", "Brindlemoor"}).find("0.0.0.0/1"),
            std::string::npos);
  EXPECT_EQ(ip_output(ns, {"-6", "route", "show", "dev", "Brindlemoor"}).find("8000::/1"), std::string::npos);
  EXPECT_NE(ip_output(ns, {"-4", "route", "show", "dev", "v0"}).find("128.0.0.0/1"), std::string::npos);
  std::vector<std::string> messages;
  for (const auto& r : logger.records()) messages.push_back(r.message);
  // Exactly two log records, in this order; the veth route produces none.
  EXPECT_EQ(messages,
            (std::vector<std::string>{"removed stale route 0.0.0.0/1", "removed stale route 8000::/1"}));

  ns.run([&] { device.reset(); });
}

// Not run by itself: the killed run of the test below, started as a process of its own inside the namespace.
TEST(AdapterNetns, DISABLED_KilledRunChild) {
  // The extra flag is read from /proc/self/cmdline because gtest does not accept unknown flags.
  // Its arguments are separated by NUL bytes, and 15 is the length of "--bm-state-dir=".
  std::string state_dir;
  {
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    for (std::string arg; std::getline(cmdline, arg, '\0');) {
      if (arg.starts_with("--bm-state-dir=")) state_dir = arg.substr(15);
    }
  }
  // Skips when run by hand with disabled tests enabled, since no folder was given.
  if (state_dir.empty()) GTEST_SKIP() << "started without --bm-state-dir";
  sys::SystemPaths paths;
  paths.state_record = std::filesystem::path(state_dir) / "run" / "capture-state.json";
  paths.gai_conf = std::filesystem::path(state_dir) / "gai.conf";
  paths.resolvectl = std::filesystem::path(state_dir) / "no-resolvectl";
  asio::io_context io;
  NoCommands no_commands;
  std::shared_ptr<sys::NetConfig> net = sys::open_net_config().value();
  sys::TunDevice device = create_adapter(io.get_executor(), {}, *net, no_commands, paths).value();
  InstalledRoutes routes = configure_tunnel(net, static_cast<std::uint32_t>(device.index()), paths).value();
  // Rewrites the redirected gai.conf, which the parent later checks for a change and for
  // restoration.
  ASSERT_TRUE(sys::GaiConfPrefixPolicy(paths.gai_conf).prefer_ipv4().has_value());
  // The line the parent waits for. The flush is needed because stdout is a pipe, where output
  // would otherwise stay buffered.
  std::printf("capture-in-place\n");
  std::fflush(stdout);
  for (;;) ::pause();  // until the test kills this process
}

TEST(AdapterNetns, WhatAKilledRunLeftIsPutBackAtTheNextStart) {
  Netns ns("adkill");
  ns.set_sysctl("net/ipv4/conf/all/rp_filter", "1");
  Scratch scratch;
  // A recognisable original, so a later byte-for-byte comparison proves it was restored.
  const std::string gai = "# the machine's own\nlabel ::1/128 0\n";
  std::ofstream(scratch.paths.gai_conf, std::ios::binary) << gai;

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Starts this same test binary inside the namespace, running only the disabled child test, with
  // the scratch folder as its state folder.
  auto child = ns.spawn({self, "--gtest_also_run_disabled_tests",
                         "--gtest_filter=AdapterNetns.DISABLED_KilledRunChild",
                         "--bm-state-dir=" + scratch.dir().string()});
  ASSERT_TRUE(child->wait_for_output("capture-in-place", 30s)) << child->output();
  EXPECT_NE(ip_output(ns, {"-4", "route", "show", "dev", "Brindlemoor"}).find("0.0.0.0/1"),
            std::string::npos);
  EXPECT_EQ(rp_filter(ns), "2\n");
  // SIGKILL runs no destructors, so nothing the child changed is undone by the child itself.
  child->signal(SIGKILL);
  ASSERT_TRUE(child->wait(10s).has_value());

  // The kernel takes the adapter and its routes with the process; the loose filter and the preference stay.
  EXPECT_FALSE(ns.exec({"ip", "link", "show", "Brindlemoor"}).ok());
  EXPECT_EQ(rp_filter(ns), "2\n");
  // The child's rewrite of the preference file is still in place.
  EXPECT_NE(read_text(scratch.paths.gai_conf), gai);

  ns.run([&] {
    // The next start's cleanup reads the state record left by the killed run and restores both
    // rp_filter and gai.conf from it.
    remove_stale_routes(*sys::open_net_config().value(), *sys::os_interface_source(), scratch.paths);
  });
  EXPECT_EQ(rp_filter(ns), "1\n");
  EXPECT_EQ(read_text(scratch.paths.gai_conf), gai);
  EXPECT_FALSE(std::filesystem::exists(scratch.paths.state_record));
}

}  // namespace
}  // namespace brindlemoor::engine
