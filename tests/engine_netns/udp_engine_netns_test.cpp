// UDP through a running engine: datagrams larger than the adapter's MTU arrive in fragments on both sides and
// still cross whole, in both directions.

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

TEST(UdpEngineNetns, DatagramsLargerThanTheMtuCrossWholeBothWays) {
  if (const std::string missing = brindlemoor::testing::missing_requirements(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  testing::EngineWorld world({.tag = "enug", .uplinks = 1, .ipv6 = false});
  brindlemoor::testing::ServerHost servers(world.topology.world());
  const auto echo = servers.udp_echo(brindlemoor::testing::server4, 0);
  ASSERT_EQ(world.start(), std::nullopt);

  for (std::size_t size : {1400u, 1501u, 9000u, 65507u}) {
    SCOPED_TRACE(size);
    const Bytes sent = pattern(size);
    const auto back = world.topology.client().run([&] {
      return brindlemoor::testing::udp_exchange(brindlemoor::testing::server4, echo.port(), {sent}, 5s);
    });
    ASSERT_TRUE(back) << "errno " << back.error();
    EXPECT_EQ(*back, sent);
  }
  world.stop();
}

}  // namespace
}  // namespace brindlemoor::engine
