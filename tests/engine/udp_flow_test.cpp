// UDP flow tasks on loopback: the application's side is a pair of channels standing in for the stack's
// datagram stream, the destination a kernel UDP socket, the link the loopback interface.

#include <gtest/gtest.h>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/flow_fixture.h"
#include "engine/udp.h"
#include "rt/time.h"
#include "support/capture_logger.h"

namespace brindlemoor::engine {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;
using Datagram = std::vector<std::uint8_t>;
using Channel = asio::experimental::concurrent_channel<void(std::error_code, Datagram)>;

// The application's datagram stream: the test puts datagrams in `to_relay` and takes the relay's from
// `from_relay`; closing `to_relay` is the end of the stream.
struct ChannelDatagrams {
  std::shared_ptr<Channel> to_relay;
  std::shared_ptr<Channel> from_relay;
  // What the relay gave back (written on the relay's executor; read once it ended).
  std::shared_ptr<std::vector<Datagram>> given_back;

  template <class Token>
  auto async_receive_datagram(Token&& token) {
    return to_relay->async_receive(std::forward<Token>(token));
  }
  void cancel() { to_relay->cancel(); }
  void give_back(Datagram datagram) { given_back->push_back(std::move(datagram)); }
  template <class Token>
  auto async_send(asio::const_buffer datagram, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, asio::const_buffer datagram) {
          const auto* bytes = static_cast<const std::uint8_t*>(datagram.data());
          from_relay->try_send(std::error_code{}, Datagram(bytes, bytes + datagram.size()));
          auto executor = asio::get_associated_executor(handler, from_relay->get_executor());
          asio::post(executor, [handler = std::move(handler), n = datagram.size()]() mutable {
            std::move(handler)(std::error_code{}, n);
          });
        },
        token, datagram);
  }
};

Datagram bytes(std::size_t n, std::uint8_t fill) {
  return Datagram(n, fill);
}

class UdpFlowTest : public ::testing::Test, protected testing::FlowFixture {
 protected:
  void SetUp() override {
    if (!testing::has_root()) GTEST_SKIP() << "needs root: pinned sockets and privileged ports";
  }

  UdpFlowTest()
      : to_relay_(std::make_shared<Channel>(runtime_.executor(), 64)),
        from_relay_(std::make_shared<Channel>(runtime_.executor(), 64)),
        server_(runtime_.context()) {}

  SocketAddress bind_server(std::uint16_t port, asio::ip::address at = testing::unique_loopback_address()) {
    server_.open(udp::v4());
    server_.bind({at, port});
    return SocketAddress::from(server_.local_endpoint());
  }

  // Registers the flow and starts its task as the packet loop does: the task takes the flow's guard and hands
  // it to the relay, which carries the flow to its end by itself.
  void start_flow(SocketAddress destination) {
    flow_ = table_->register_flow(FlowProto::udp, {asio::ip::make_address("10.77.0.1"), 40000},
                                  std::move(destination));
    task_ = rt::spawn(
        runtime_.executor(),
        carry_udp(ChannelDatagrams{to_relay_, from_relay_, given_back_}, dialer_, FlowGuard(table_, flow_),
                  [ended = ended_](std::error_code ec) { ended->set_value(ec); }));
    table_->attach(*flow_, task_);
  }

  // How the relay ended (operation_aborted when cancelled), waiting for it at most 5 s.
  std::optional<std::error_code> relay_end() {
    join(task_);
    if (end_.wait_for(5s) != std::future_status::ready) return std::nullopt;
    return end_.get();
  }
  bool relay_ended() { return end_.wait_for(0s) == std::future_status::ready; }

  void app_sends(Datagram d) { ASSERT_TRUE(to_relay_->try_send(std::error_code{}, std::move(d))); }

  // The next datagram the relay wrote to the application, waiting at most 5 s.
  std::optional<Datagram> app_receives() {
    auto got = rt::block_on(runtime_, rt::timeout(5s, from_relay_->async_receive(asio::use_awaitable)));
    if (!got) return std::nullopt;
    return *got;
  }

  // The next datagram the destination receives, and where from.
  Datagram server_receives(udp::endpoint* from) {
    Datagram d(65536);
    d.resize(server_.receive_from(asio::buffer(d), *from));
    return d;
  }

  std::shared_ptr<Channel> to_relay_;
  std::shared_ptr<Channel> from_relay_;
  std::shared_ptr<std::vector<Datagram>> given_back_ = std::make_shared<std::vector<Datagram>>();
  udp::socket server_;
  std::shared_ptr<Flow> flow_;
  rt::Task<void> task_;
  std::shared_ptr<std::promise<std::error_code>> ended_ = std::make_shared<std::promise<std::error_code>>();
  std::shared_future<std::error_code> end_ = ended_->get_future().share();
};

TEST_F(UdpFlowTest, DnsFlowEndsOnceEveryQueryHasItsAnswer) {
  start_flow(bind_server(53));
  app_sends(bytes(30, 1));
  app_sends(bytes(31, 2));
  udp::endpoint from;
  EXPECT_EQ(server_receives(&from).size(), 30u);
  EXPECT_EQ(server_receives(&from).size(), 31u);
  EXPECT_EQ(from.address(), asio::ip::make_address("127.0.0.1"));  // sent from the link's address

  server_.send_to(asio::buffer(bytes(100, 3)), from);
  EXPECT_EQ(app_receives(), bytes(100, 3));
  EXPECT_FALSE(relay_ended());  // one query is still unanswered
  server_.send_to(asio::buffer(bytes(120, 4)), from);
  EXPECT_EQ(app_receives(), bytes(120, 4));
  EXPECT_EQ(relay_end(), std::error_code{});

  EXPECT_EQ(flow_->tx_bytes, 61u);
  EXPECT_EQ(flow_->rx_bytes, 220u);
  EXPECT_EQ(link_->tx_bytes, 61u);
  EXPECT_EQ(link_->rx_bytes, 220u);
  EXPECT_EQ(*flow_->link.get(), "lo");
  EXPECT_EQ(link_->open_flows[1], 0u);
  EXPECT_EQ(table_->len(), 0u);
}

TEST_F(UdpFlowTest, LargeDatagramsCrossWholeAndALostLinkAbortsTheFlow) {
  start_flow(bind_server(5353));
  app_sends(bytes(60000, 5));
  udp::endpoint from;
  EXPECT_EQ(server_receives(&from), bytes(60000, 5));
  for (std::size_t size : {4000u, 65507u, 10u}) {  // the buffer grows to fit, and keeps working when it has
    server_.send_to(asio::buffer(bytes(size, 6)), from);
    EXPECT_EQ(app_receives(), bytes(size, 6));
  }
  EXPECT_FALSE(relay_ended());  // other ports never end on answers
  EXPECT_EQ(link_->open_flows[1], 1u);

  EXPECT_EQ(table_->close_on_link("lo"), 1u);
  EXPECT_EQ(relay_end(), std::error_code(asio::error::operation_aborted));
  EXPECT_EQ(link_->open_flows[1], 0u);
  EXPECT_EQ(table_->len(), 0u);
}

// A flow chosen to make room for a new one is closing before its abort arrives: a datagram it takes from then
// on is not sent (its answer would find the socket gone) but given back, for the pair's next flow to carry.
TEST_F(UdpFlowTest, AFlowFoundClosingGivesItsDatagramBackInsteadOfSendingIt) {
  start_flow(bind_server(5356));
  app_sends(bytes(5, 1));
  udp::endpoint from;
  EXPECT_EQ(server_receives(&from), bytes(5, 1));

  flow_->closing = true;
  app_sends(bytes(6, 2));
  EXPECT_EQ(relay_end(), std::error_code(asio::error::operation_aborted));
  EXPECT_EQ(*given_back_, std::vector<Datagram>{bytes(6, 2)});
  server_.non_blocking(true);
  std::error_code nothing;
  Datagram d(64);
  server_.receive_from(asio::buffer(d), from, 0, nothing);
  EXPECT_EQ(nothing, asio::error::would_block) << "the destination got a datagram after the flow closed";
  EXPECT_EQ(table_->len(), 0u);
}

// An empty datagram is a datagram (some protocols use them as keep-alives or probes): it crosses both ways
// and the flow goes on; only the end of the application's stream ends it.
TEST_F(UdpFlowTest, EmptyDatagramsCrossBothWaysAndDoNotEndTheFlow) {
  start_flow(bind_server(5355));
  app_sends({});
  udp::endpoint from;
  EXPECT_EQ(server_receives(&from), Datagram{});
  server_.send_to(asio::buffer(Datagram{}), from);
  EXPECT_EQ(app_receives(), Datagram{});
  app_sends(bytes(3, 1));
  EXPECT_EQ(server_receives(&from), bytes(3, 1));
  EXPECT_FALSE(relay_ended());
  EXPECT_EQ(from.address(), flow_->local()) << "the flow knows the address it was dialled from";
  to_relay_->close();
  EXPECT_EQ(relay_end(), std::error_code{});
}

TEST_F(UdpFlowTest, RefusedDatagramDoesNotEndTheFlow) {
  const auto at = testing::unique_loopback_address();
  // Nobody listens yet: the first datagram is refused, which the next receive reports.
  start_flow({at, 5354});
  app_sends(bytes(10, 7));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (flow_->tx_bytes == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(flow_->tx_bytes, 10u);

  bind_server(5354, at);
  app_sends(bytes(11, 8));
  udp::endpoint from;
  Datagram got = server_receives(&from);
  if (got.size() == 10) got = server_receives(&from);  // the first one was not refused after all
  EXPECT_EQ(got, bytes(11, 8));
  server_.send_to(asio::buffer(bytes(12, 9)), from);
  EXPECT_EQ(app_receives(), bytes(12, 9));
  to_relay_->close();  // the end of the application's stream ends the flow
  EXPECT_EQ(relay_end(), std::error_code{});
}

TEST_F(UdpFlowTest, NoLinkForTheFamilyIsLoggedAndEndsTheFlow) {
  brindlemoor::testing::CaptureLogger logger;
  start_flow({asio::ip::make_address("2001:db8::1"), 53});
  join(task_);
  EXPECT_TRUE(
      logger.contains(log::Level::debug, udp_log_target, "udp [2001:db8::1]:53: no network is available"));
  EXPECT_EQ(link_->open_flows[1], 0u);
}

}  // namespace
}  // namespace brindlemoor::engine
