// Echoes through a link for real: from the client namespace of a test topology, pinned to one uplink, to a
// probe host that the world namespace owns.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "engine/icmp.h"
#include "support/netns.h"

namespace brindlemoor::engine {
namespace {

using namespace std::chrono_literals;
using brindlemoor::testing::Topology;
using Bytes = std::vector<std::uint8_t>;

// Runs `count` echoes at once inside the client namespace from uplink k's address, through one set of echo
// sockets; their answers in order.
std::vector<std::optional<Bytes>> echoes_from(Topology& topology, int k, const char* destination,
                                              const Bytes& data, int count = 1,
                                              std::chrono::milliseconds limit = echo_limit) {
  const auto& uplink = topology.uplink(k);
  return topology.client().run([&] {
    asio::io_context io;
    // A short idle time lets the socket close, and the run end, soon after the last answer.
    EchoSockets sockets(io.get_executor(), {.idle = 200ms});
    std::vector<std::future<std::optional<Bytes>>> answers;
    for (int i = 0; i < count; ++i) {
      answers.push_back(asio::co_spawn(
          io,
          sockets.echo(asio::ip::make_address_v4(uplink.ipv4), ::if_nametoindex(uplink.name.c_str()),
                       asio::ip::make_address_v4(destination), data, limit),
          asio::use_future));
    }
    io.run_for(limit + 2s);
    std::vector<std::optional<Bytes>> results;
    for (auto& answer : answers) results.push_back(answer.get());
    return results;
  });
}

TEST(IcmpNetnsTest, EchoesThroughALinkAreAnsweredEvenUnderCaptureRoutes) {
  Topology topology({.tag = "ic", .uplinks = 1, .ipv6 = false});
  // Routes like the engine's capture routes, into a device that swallows everything: only pinning gets the
  // echo out through the uplink.
  topology.client().ip({"link", "add", "cap0", "type", "veth", "peer", "name", "cap1"});
  topology.client().ip({"link", "set", "cap0", "up"});
  topology.client().ip({"link", "set", "cap1", "up"});
  topology.client().ip({"route", "add", "0.0.0.0/1", "dev", "cap0", "metric", "0"});
  topology.client().ip({"route", "add", "128.0.0.0/1", "dev", "cap0", "metric", "0"});

  const Bytes data{'a', 'b', 'c', 'd', 'e'};
  // Several echoes at once share the link's socket; each gets its own answer.
  EXPECT_EQ(echoes_from(topology, 1, std::string(brindlemoor::testing::probe4_a).c_str(), data, 3),
            std::vector<std::optional<Bytes>>(3, data));
  EXPECT_EQ(echoes_from(topology, 1, std::string(brindlemoor::testing::probe4_b).c_str(), {}),
            std::vector<std::optional<Bytes>>{Bytes{}});
}

TEST(IcmpNetnsTest, UnansweredEchoGivesNothing) {
  Topology topology({.tag = "in", .uplinks = 1, .ipv6 = false});
  // The world owns no such host and has no route for it.
  EXPECT_EQ(echoes_from(topology, 1, "198.51.100.77", {1, 2, 3}, 1, 500ms),
            std::vector<std::optional<Bytes>>{std::nullopt});
}

// A sweep over silent hosts, or a flood towards one, fills what a link may have in flight; a live host's
// echoes sent beside it still get their answers.
TEST(IcmpNetnsTest, ALiveHostsEchoesGetThroughBesideEchoesToSilentHosts) {
  Topology topology({.tag = "if", .uplinks = 1, .ipv6 = false});
  // Echoes into this network are dropped without a word.
  topology.world().ip({"route", "add", "blackhole", "198.18.0.0/16"});
  const auto& uplink = topology.uplink(1);
  const Bytes data{'l', 'i', 'v', 'e'};
  struct Load {
    const char* name;
    int destinations;
  };
  for (const Load load : {Load{"sweep", 600}, Load{"flood", 1}}) {
    constexpr int silent = 600;
    constexpr int live = 5;
    const auto answers = topology.client().run([&] {
      asio::io_context io;
      EchoSockets sockets(io.get_executor(), {.idle = 200ms});
      const auto echo = [&](asio::ip::address_v4 destination) {
        return asio::co_spawn(io,
                              sockets.echo(asio::ip::make_address_v4(uplink.ipv4),
                                           ::if_nametoindex(uplink.name.c_str()), destination, data, 1500ms),
                              asio::use_future);
      };
      std::vector<std::future<std::optional<Bytes>>> silent_answers;
      for (int i = 0; i < silent; ++i) {
        const int host = i % load.destinations;
        silent_answers.push_back(
            echo(asio::ip::make_address_v4(fmt::format("198.18.{}.{}", host / 250, host % 250 + 1))));
      }
      // As ping sends them: the next once the last was answered.
      auto live_answers = asio::co_spawn(
          io,
          [&]() -> asio::awaitable<std::vector<std::optional<Bytes>>> {
            std::vector<std::optional<Bytes>> got;
            for (int i = 0; i < live; ++i) {
              got.push_back(co_await sockets.echo(
                  asio::ip::make_address_v4(uplink.ipv4), ::if_nametoindex(uplink.name.c_str()),
                  asio::ip::make_address_v4(std::string(brindlemoor::testing::probe4_a)), data, 1500ms));
            }
            co_return got;
          },
          asio::use_future);
      io.run_for(5s);
      for (auto& answer : silent_answers) EXPECT_EQ(answer.get(), std::nullopt);
      return live_answers.get();
    });
    EXPECT_EQ(answers, std::vector<std::optional<Bytes>>(live, data)) << load.name;
  }
}

}  // namespace
}  // namespace brindlemoor::engine
