// Applications that end their sending direction and then read the answer, as many request-response clients
// do: every answer arrives whole through the engine before its end of stream.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "engine_netns/engine_world.h"
#include "support/clients.h"
#include "support/netns.h"
#include "support/servers.h"

namespace brindlemoor::engine {
namespace {

using namespace std::chrono_literals;
namespace bt = brindlemoor::testing;

TEST(HalfCloseNetns, AnswersAfterTheApplicationsEndArriveWhole) {
  if (const std::string missing = bt::missing_requirements(); !missing.empty()) GTEST_SKIP() << missing;
  constexpr int flows = 16;
  constexpr std::uint64_t bytes = 2'000'000;
  testing::EngineWorld world({.tag = "hclose", .uplinks = 1, .ipv6 = false});
  bt::ServerHost servers(world.topology.world());
  const bt::Server echo = servers.tcp_echo(bt::server4, 0);
  ASSERT_EQ(world.start(), std::nullopt);

  // Each application sends its whole request, ends its sending direction at once, and reads the echo of the
  // request to its end; most of the echo is still on its way when the application's end goes out.
  std::vector<std::future<std::string>> running;
  for (int i = 0; i < flows; ++i) {
    running.push_back(std::async(std::launch::async, [&, i]() -> std::string {
      return world.topology.client().run([&]() -> std::string {
        auto fd = bt::tcp_connect(echo.address(), echo.port(), 10s);
        if (!fd) return "flow " + std::to_string(i) + ": no connection";
        auto sent = std::async(std::launch::async, [&fd] {
          const int error = bt::send_pattern(fd->get(), bytes);
          ::shutdown(fd->get(), SHUT_WR);
          return error;
        });
        const bt::Received got = bt::receive_pattern(fd->get(), 60s);
        const int send_error = sent.get();
        if (got.intact && got.error == 0 && got.bytes == bytes && send_error == 0) return {};
        return "flow " + std::to_string(i) + ": " + std::to_string(got.bytes) + " bytes back, intact " +
               std::to_string(got.intact) + ", error " + std::to_string(got.error) + ", send error " +
               std::to_string(send_error);
      });
    }));
  }
  for (auto& flow : running) EXPECT_EQ(flow.get(), "");
  world.stop();
}

}  // namespace
}  // namespace brindlemoor::engine
