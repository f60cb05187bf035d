// UDP through a running engine: datagrams of every size, empty ones and those larger than the adapter's MTU
// (in fragments on both sides) alike, cross whole in both directions.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine_netns/engine_world.h"
#include "support/clients.h"
#include "support/servers.h"

namespace brindlemoor::engine {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

// Every size a UDP header can describe crosses whole, both ways: empty datagrams (which some protocols send
// as keep-alives), the largest that fits a frame, and the largest of each family, in fragments on both sides.
TEST(UdpEngineNetns, DatagramsOfEverySizeCrossWholeBothWays) {
  if (const std::string missing = brindlemoor::testing::missing_requirements(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  testing::EngineWorld world({.tag = "enug", .uplinks = 1, .ipv6 = true});
  brindlemoor::testing::ServerHost servers(world.topology.world());
  const auto echo4 = servers.udp_echo(brindlemoor::testing::server4, 0);
  const auto echo6 = servers.udp_echo(brindlemoor::testing::server6, 0);
  ASSERT_EQ(world.start(), std::nullopt);
  ASSERT_TRUE(world.engine->captures_ipv6());
  // The probe that would find the uplink ready for IPv6 is not part of this test.
  net::set_ipv6_ok(*net::find_link(*world.links, world.topology.uplink(1).name), true);

  struct Case {
    std::string_view host;
    std::uint16_t port;
    std::size_t size;
  };
  const Case cases[] = {
      {brindlemoor::testing::server4, echo4.port(), 0},
      {brindlemoor::testing::server4, echo4.port(), 1},
      {brindlemoor::testing::server4, echo4.port(), 1472},
      {brindlemoor::testing::server4, echo4.port(), 9000},
      {brindlemoor::testing::server4, echo4.port(), 65507},
      {brindlemoor::testing::server6, echo6.port(), 0},
      {brindlemoor::testing::server6, echo6.port(), 1452},
      {brindlemoor::testing::server6, echo6.port(), 65520},
      {brindlemoor::testing::server6, echo6.port(), 65527},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes to {}", c.size, c.host));
    const Bytes sent = pattern(c.size);
    const auto back = world.topology.client().run(
        [&] { return brindlemoor::testing::udp_exchange(c.host, c.port, {sent}, 5s); });
    ASSERT_TRUE(back) << "errno " << back.error();
    EXPECT_EQ(*back, sent);
  }
  world.stop();
}

}  // namespace
}  // namespace brindlemoor::engine
