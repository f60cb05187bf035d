// Connections dialled through a link really leave through it, whatever the routing table prefers, and a flow
// moves to the other link when its first one fails.

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "net/dial.h"
#include "net/dialer.h"
#include "rt/asio_tokens.h"
#include "rt/time.h"
#include "support/netns.h"
#include "support/servers.h"
#include "uplink_links.h"

namespace brindlemoor::testing {
namespace {

using namespace std::chrono_literals;

asio::ip::tcp::endpoint endpoint(std::string_view host, std::uint16_t port) {
  return {asio::ip::make_address(host), port};
}

class PinnedDialTest : public ::testing::Test {
 protected:
  // Routes like the engine's capture routes: every destination points at a device whose far end (in the same
  // namespace, which forwards nothing) goes nowhere, so only a socket pinned to an uplink still reaches the
  // world.
  void capture_everything() {
    const Netns& client = topology_.client();
    client.ip({"link", "add", "cap0", "type", "veth", "peer", "name", "cap1"});
    client.ip({"link", "set", "cap1", "up"});
    client.ip({"link", "set", "cap0", "up"});
    for (const char* prefix : {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}) {
      client.ip({"route", "add", prefix, "dev", "cap0", "metric", "0"});
    }
  }

  std::shared_ptr<net::Link> link(int k) {
    return add_uplink_link(*registry_, topology_.client(), topology_.uplink(k));
  }

  // The last peer address the sink saw, once it has seen `count` connections.
  std::string peer_after(const Server& sink, std::size_t count) {
    EXPECT_TRUE(sink.wait_for([&](const ServerStats& s) { return s.peers.size() >= count; }, 10s));
    const auto peers = sink.stats().peers;
    return peers.size() >= count ? peers[count - 1] : "";
  }

  Topology topology_{{.tag = "pd", .uplinks = 2, .ipv6 = true}};
  ServerHost world_{topology_.world()};
  NetnsThread client_{topology_.client()};
  std::shared_ptr<net::LinkRegistry> registry_ = std::make_shared<net::LinkRegistry>();
};

TEST_F(PinnedDialTest, TcpLeavesThroughTheChosenLinkInBothFamilies) {
  const Server sink = world_.tcp_sink("::", 0);
  const auto up1 = link(1);
  const auto up2 = link(2);
  capture_everything();

  // Bound to an uplink's address but not pinned to its device, a socket follows the capture routes.
  auto unpinned = run_inside(client_, [&]() -> asio::awaitable<Result<std::tuple<std::error_code>>> {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    socket.open(asio::ip::tcp::v4());
    socket.bind({asio::ip::make_address(topology_.uplink(2).ipv4), 0});
    co_return co_await rt::timeout(300ms,
                                   socket.async_connect(endpoint(server4, sink.port()),
                                                        asio::experimental::as_tuple(asio::use_awaitable)));
  }());
  EXPECT_TRUE(!unpinned.has_value() || std::get<0>(*unpinned)) << "an unpinned connect must not get through";

  std::size_t seen = 0;
  // Uplink 1 holds the preferred default route, uplink 2 the other one; the capture routes beat both.
  for (const auto& [via, uplink] :
       {std::pair{up2, topology_.uplink(2)}, std::pair{up1, topology_.uplink(1)}}) {
    for (const bool ipv6 : {false, true}) {
      const auto target = endpoint(ipv6 ? server6 : server4, sink.port());
      auto stream = run_inside(client_, net::dial_tcp(net::link_info(*via), target, 5s));
      ASSERT_TRUE(stream.has_value()) << stream.error().message();
      const auto source = asio::ip::make_address(ipv6 ? uplink.ipv6 : uplink.ipv4);
      EXPECT_EQ(stream->local_endpoint().address(), source);
      EXPECT_EQ(asio::ip::make_address(peer_after(sink, ++seen)), source)
          << via->id << (ipv6 ? " v6" : " v4");
      client_.run([&] { stream->close(); });
    }
  }
}

TEST_F(PinnedDialTest, SecondAttemptGoesThroughTheOtherLinkWhenTheFirstFails) {
  const Server sink = world_.tcp_sink(server4, 0);
  const auto up1 = link(1);
  const auto up2 = link(2);
  net::RouterSettings settings;
  settings.adaptive = false;
  net::Dialer dialer(std::make_shared<net::Router>(registry_, settings));

  // Cut off in the world: the connect through up1 never completes and runs into its limit.
  topology_.cut(1);
  auto connected = run_inside(client_, dialer.connect_tcp(endpoint(server4, sink.port()), "example.com"));
  ASSERT_TRUE(connected.has_value()) << connected.error().message();
  EXPECT_EQ(connected->lease.link(), up2);
  EXPECT_EQ(peer_after(sink, 1), topology_.uplink(2).ipv4);
  EXPECT_EQ(up1->open_flows[0].load(), 0u);
  EXPECT_EQ(up1->new_flows.load(), 1u);
  EXPECT_EQ(sink.stats().connections, 1u) << "nothing arrived through the cut link";
  client_.run([&] { connected->stream.close(); });
  topology_.restore(1);

  // Device down on the client: the attempt through up1 fails at once, and so does the whole flow when up2 is
  // refused too, with the last attempt's error.
  topology_.set_up(1, false);
  auto refused = run_inside(client_, dialer.connect_tcp(endpoint(server4, 1), "other.org"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::connection_refused) << refused.error().message();
}

}  // namespace
}  // namespace brindlemoor::testing
