// The network changing under a running engine, as it does on a laptop: an uplink's address replaced by a new
// lease while flows use it, and another program taking away the capture's routes and address-selection block.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine_netns/engine_world.h"
#include "support/capture_logger.h"
#include "support/clients.h"
#include "support/servers.h"

namespace brindlemoor::engine {
namespace {

using namespace std::chrono_literals;
using brindlemoor::testing::CaptureLogger;
using brindlemoor::testing::server4;
using brindlemoor::testing::ServerHost;
using testing::EngineWorld;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return brindlemoor::testing::wait_for("the condition", done, limit).held;
}

// How a quiet connection ends within `limit`: the errno of the failed read, 0 for an orderly end, ETIMEDOUT
// when nothing happened.
int how_it_ends(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return ETIMEDOUT;
  char byte;
  const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return got < 0 ? errno : 0;
}

bool logged(const CaptureLogger& logger, std::string_view part) {
  for (const auto& r : logger.records()) {
    if (r.message.find(part) != std::string::npos) return true;
  }
  return false;
}

class Roaming : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = brindlemoor::testing::missing_requirements(); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
    world.emplace(brindlemoor::testing::TopologyOptions{.tag = "enro", .uplinks = 1, .ipv6 = false});
    servers.emplace(world->topology.world());
  }
  void TearDown() override {
    if (world) world->stop();
    servers.reset();
    world.reset();
  }

  std::optional<EngineWorld> world;
  std::optional<ServerHost> servers;
};

// A new lease replaces the uplink's address while a download runs and idle connections are open: every flow
// dialled from the old address is reset within seconds (never a silent stall), none is left in the flow
// table, and new flows leave from the new address.
TEST_F(Roaming, FlowsOfAReplacedAddressAreResetAndNewFlowsUseTheNewOne) {
  CaptureLogger logger;
  const auto source = servers->tcp_source(server4, 0, 1ull << 40);
  const auto echo = servers->tcp_echo(server4, 0);
  ASSERT_EQ(world->start(), std::nullopt);
  world->topology.set_rate(1, 20'000'000);
  auto& client = world->topology.client();

  auto download = client.run([&] { return brindlemoor::testing::tcp_connect(server4, source.port()); });
  ASSERT_TRUE(download);
  std::future<brindlemoor::testing::Received> received = std::async(
      std::launch::async, [&] { return brindlemoor::testing::receive_pattern(download->get(), 30s); });
  std::vector<brindlemoor::testing::Fd> idle;
  for (int i = 0; i < 2; ++i) {
    auto fd = client.run([&] { return brindlemoor::testing::tcp_connect(server4, echo.port()); });
    ASSERT_TRUE(fd);
    ASSERT_EQ(brindlemoor::testing::echo_round_trip(fd->get(), "idle"), "idle");
    idle.push_back(std::move(*fd));
  }
  ASSERT_TRUE(source.wait_for([](const auto& s) { return s.bytes_sent > 1'000'000; }, 10s));
  ASSERT_EQ(world->engine->flows()->len(), 3u);

  // The new lease: the old address goes (and the default route with it), the new one comes.
  const auto& up = world->topology.uplink(1);
  world->ip({"addr", "del", up.ipv4 + "/24", "dev", up.name});
  world->ip({"addr", "add", "10.1.0.3/24", "dev", up.name});
  world->ip({"route", "replace", "default", "via", up.gateway4, "dev", up.name, "metric",
             std::to_string(up.metric)});
  world->topology.client().run([&] { net::refresh_links(*world->links); });
  ASSERT_EQ(net::link_info(*net::find_link(*world->links, up.name)).ipv4,
            asio::ip::make_address_v4("10.1.0.3"));

  ASSERT_EQ(received.wait_for(10s), std::future_status::ready) << "the download stalled";
  const brindlemoor::testing::Received got = received.get();
  EXPECT_EQ(got.error, ECONNRESET) << "a download cut off must not pass for a complete one";
  EXPECT_TRUE(got.intact);
  for (const auto& fd : idle) EXPECT_EQ(how_it_ends(fd.get(), 5s), ECONNRESET);
  EXPECT_TRUE(wait_until([&] { return world->engine->flows()->len() == 0; }, 5s))
      << world->engine->flows()->len() << " flows left";
  EXPECT_TRUE(logged(
      logger, fmt::format("{}: reset 3 flows after the link's address {} went away", up.name, up.ipv4)));

  auto fresh = client.run([&] { return brindlemoor::testing::tcp_connect(server4, echo.port()); });
  ASSERT_TRUE(fresh);
  EXPECT_EQ(brindlemoor::testing::echo_round_trip(fresh->get(), "new"), "new");
  ASSERT_TRUE(echo.wait_for([](const auto& s) { return s.connections == 3; }, 3s));
  EXPECT_EQ(echo.stats().peers.back(), "10.1.0.3");
}

// Another program (a network manager, a VPN client) flushes the adapter's routes and rewrites the
// address-selection table: the check that follows every link refresh puts both back and says so. When the
// routes can't be put back, the check says why.
TEST_F(Roaming, WhatAnotherProgramTakesFromTheCaptureIsPutBack) {
  CaptureLogger logger;
  const auto echo = servers->tcp_echo(server4, 0);
  ASSERT_EQ(world->start(), std::nullopt);

  world->ip({"route", "flush", "dev", "Brindlemoor"});
  world->ip({"-6", "route", "flush", "dev", "Brindlemoor"});
  std::ofstream(world->paths.gai_conf, std::ios::binary | std::ios::trunc) << "# rewritten by someone\n";
  ASSERT_FALSE(world->capture_routes_present());

  ASSERT_TRUE(world->engine->keep_capture());
  EXPECT_TRUE(world->capture_routes_present());
  EXPECT_EQ(world->ip({"-6", "route", "show", "dev", "Brindlemoor"}).find("8000::/1") != std::string::npos,
            world->engine->captures_ipv6());
  EXPECT_TRUE(logged(logger, "capture route 0.0.0.0/1 was gone: put back"));
  EXPECT_TRUE(logged(logger, "the IPv4 preference was gone: put back"));
  EXPECT_NE(world->gai_conf().find("precedence ::ffff:0:0/96 45"), std::string::npos) << world->gai_conf();
  auto fd =
      world->topology.client().run([&] { return brindlemoor::testing::tcp_connect(server4, echo.port()); });
  ASSERT_TRUE(fd);
  EXPECT_EQ(brindlemoor::testing::echo_round_trip(fd->get(), "captured"), "captured");
  ASSERT_TRUE(echo.wait_for([](const auto& s) { return s.connections == 1; }, 3s));

  // Nothing missing: nothing done, nothing said.
  const std::size_t records = logger.records().size();
  ASSERT_TRUE(world->engine->keep_capture());
  EXPECT_EQ(logger.records().size(), records);

  // A device that is down takes no routes: the check fails with the reason.
  world->ip({"link", "set", "Brindlemoor", "down"});
  const Result<void> kept = world->engine->keep_capture();
  ASSERT_FALSE(kept);
  EXPECT_TRUE(kept.error().message().starts_with("adding a route failed: ")) << kept.error().message();

  world->stop();
  EXPECT_EQ(world->gai_conf(), "# rewritten by someone\n") << "what the other program wrote stays";
}

}  // namespace
}  // namespace brindlemoor::engine
