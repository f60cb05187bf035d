// Echoes through a link for real: from the client namespace of a test topology, pinned to one uplink, to a
// probe host that the world namespace owns.

#include <gtest/gtest.h>
#include <net/if.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <optional>
#include <vector>

#include "engine/icmp.h"
#include "support/netns.h"

namespace brindlemoor::engine {
namespace {

using namespace std::chrono_literals;
using brindlemoor::testing::Topology;
using Bytes = std::vector<std::uint8_t>;

// Runs one echo inside the client namespace from uplink k's address.
std::optional<Bytes> echo_from(Topology& topology, int k, const char* destination, const Bytes& data,
                               std::chrono::milliseconds limit = echo_limit) {
  const auto& uplink = topology.uplink(k);
  return topology.client().run([&] {
    asio::io_context io;
    auto done = asio::co_spawn(
        io,
        icmp_echo(asio::ip::make_address_v4(uplink.ipv4), ::if_nametoindex(uplink.name.c_str()),
                  asio::ip::make_address_v4(destination), {0xbe, 0xef, 0, 1}, data, echo_ttl, limit),
        asio::use_future);
    io.run();
    return done.get();
  });
}

TEST(IcmpNetnsTest, EchoThroughALinkIsAnsweredEvenUnderCaptureRoutes) {
  Topology topology({.tag = "ic", .uplinks = 1, .ipv6 = false});
  // Routes like the engine's capture routes, into a device that swallows everything: only pinning gets the
  // echo out through the uplink.
  topology.client().ip({"link", "add", "cap0", "type", "veth", "peer", "name", "cap1"});
  topology.client().ip({"link", "set", "cap0", "up"});
  topology.client().ip({"link", "set", "cap1", "up"});
  topology.client().ip({"route", "add", "0.0.0.0/1", "dev", "cap0", "metric", "0"});
  topology.client().ip({"route", "add", "128.0.0.0/1", "dev", "cap0", "metric", "0"});

  const Bytes data{'a', 'b', 'c', 'd', 'e'};
  EXPECT_EQ(echo_from(topology, 1, std::string(brindlemoor::testing::kProbe4A).c_str(), data), data);
  EXPECT_EQ(echo_from(topology, 1, std::string(brindlemoor::testing::kProbe4B).c_str(), {}), Bytes{});
}

TEST(IcmpNetnsTest, UnansweredEchoGivesNothing) {
  Topology topology({.tag = "in", .uplinks = 1, .ipv6 = false});
  // The world owns no such host and has no route for it.
  EXPECT_EQ(echo_from(topology, 1, "198.51.100.77", {1, 2, 3}, 500ms), std::nullopt);
}

}  // namespace
}  // namespace brindlemoor::engine
