// The health loop over real uplinks: probes to the public resolver addresses, which only the test's world
// namespace owns, mark links up with a latency, down when their path is cut, and up again when it is back.

#include <gtest/gtest.h>

#include <thread>

#include "net/health.h"
#include "rt/task.h"
#include "rt/watch.h"
#include "support/netns.h"
#include "support/patience.h"
#include "support/servers.h"
#include "uplink_links.h"

namespace brindlemoor::testing {
namespace {

using namespace std::chrono_literals;

template <class F>
bool eventually(F condition, std::chrono::seconds limit = 20s) {
  return brindlemoor::testing::wait_for("the condition", condition, limit).held;
}

net::LinkHealth health(const net::Link& link) {
  return link.health.get();
}

TEST(HealthNetns, LinksGoUpDownAndUpAgainWithTheirPath) {
  Topology topology({.tag = "hl", .uplinks = 2, .ipv6 = true});
  topology.add_uplink(false);  // uplink 3: IPv4 only
  ServerHost world(topology.world());
  world.tcp_sink("::", 443);  // every probe host of the world answers on 443

  auto registry = std::make_shared<net::LinkRegistry>();
  auto up1 = add_uplink_link(*registry, topology.client(), topology.uplink(1));
  auto up2 = add_uplink_link(*registry, topology.client(), topology.uplink(2));
  auto up3 = add_uplink_link(*registry, topology.client(), topology.uplink(3));

  // The real targets and port, with shorter limits so that a cut is noticed quickly.
  net::HealthSettings settings;
  settings.connect_limit = 500ms;
  settings.pause = 100ms;

  NetnsThread client(topology.client());
  auto [stop, signal] = rt::watch(false);
  auto loop = client.run([&, signal = signal] {
    return rt::spawn(client.executor(), [&, signal] { return net::health_loop(registry, signal, settings); });
  });

  auto all_up = [&] {
    for (const auto& link : {up1, up2, up3}) {
      if (health(*link).state != net::HealthState::Up) return false;
    }
    return true;
  };
  ASSERT_TRUE(eventually(all_up));
  for (const auto& link : {up1, up2, up3}) EXPECT_TRUE(health(*link).latency_ms.has_value()) << link->id;
  ASSERT_TRUE(eventually([&] { return net::ipv6_ready(*up1) && net::ipv6_ready(*up2); }))
      << "links with a global IPv6 address pass the IPv6 probe";
  EXPECT_FALSE(health(*up3).ipv6_ok);

  topology.cut(1);
  ASSERT_TRUE(eventually([&] { return health(*up1).state == net::HealthState::Down; }));
  const auto down = health(*up1);
  EXPECT_GE(down.failures, 2u);
  EXPECT_FALSE(down.latency_ms.has_value());
  EXPECT_FALSE(net::is_usable(*up1));
  EXPECT_EQ(health(*up2).state, net::HealthState::Up) << "the other links are not affected";

  topology.restore(1);
  ASSERT_TRUE(eventually([&] { return health(*up1).state == net::HealthState::Up; }));
  EXPECT_EQ(health(*up1).failures, 0u);
  EXPECT_TRUE(health(*up1).latency_ms.has_value());

  stop.send(true);
  EXPECT_TRUE(eventually([&] { return loop.is_finished(); }));
}

}  // namespace
}  // namespace brindlemoor::testing
