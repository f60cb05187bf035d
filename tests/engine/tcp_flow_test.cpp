// TCP flow tasks between kernel sockets on loopback: the application's side is a socket pair standing in for
// the stack's stream, the destination a listening socket, the link the loopback interface.

#include <gtest/gtest.h>

#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "engine/flow_fixture.h"
#include "engine/tcp.h"
#include "support/capture_logger.h"

namespace brindlemoor::engine {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

class TcpFlowTest : public ::testing::Test, protected testing::FlowFixture {
 protected:
  void SetUp() override {
    if (!testing::has_root()) GTEST_SKIP() << "needs root: pinned sockets and privileged ports";
  }

  TcpFlowTest() : server_(runtime_.context()), app_peer_(runtime_.context()) {}

  // A destination listening on a loopback address of this test's own, on `port`.
  SocketAddress listen(std::uint16_t port) {
    tcp::endpoint at(testing::unique_loopback_address(), port);
    server_.open(at.protocol());
    server_.set_option(tcp::acceptor::reuse_address(true));
    server_.bind(at);
    server_.listen();
    return SocketAddress::from(at);
  }

  // Starts the flow task with the application's side of a fresh socket pair.
  void start_flow(SocketAddress destination) {
    tcp::acceptor pair(runtime_.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    app_peer_.connect(pair.local_endpoint());
    auto [flow, task] = start_guarded(FlowProto::tcp, destination,
                                      [app = SocketStream(pair.accept()), dialer = dialer_,
                                       ended = &relay_ended_](FlowGuard guard) mutable {
                                        return carry_tcp(std::move(guard), dialer, std::move(app),
                                                         [ended] { ended->set_value(); });
                                      });
    flow_ = flow;
    task_ = task;
  }

  // The task sets the flow up and ends; the relay then carries the flow to its end by itself.
  void join_relay() {
    join(task_);
    ASSERT_EQ(relay_ended_.get_future().wait_for(10s), std::future_status::ready) << "the relay did not end";
  }

  std::string read_to_end(tcp::socket& socket) {
    std::string text;
    std::error_code ec;
    asio::read(socket, asio::dynamic_buffer(text), ec);
    return text;
  }

  std::optional<std::string> sticky_link(std::string_view key) const { return router_->sticky().lookup(key); }

  tcp::acceptor server_;
  tcp::socket app_peer_;
  std::shared_ptr<Flow> flow_;
  rt::Task<void> task_;
  std::promise<void> relay_ended_;
};

TEST_F(TcpFlowTest, HttpHostBecomesTheKeyAndTheHeldBytesGoFirst) {
  auto destination = listen(80);
  start_flow(destination);
  const std::string request = "GET / HTTP/1.1\r\nHost: WWW.Example.com:80\r\n\r\n";
  asio::write(app_peer_, asio::buffer(request));

  tcp::socket far = server_.accept();
  std::string seen(request.size(), '\0');
  asio::read(far, asio::buffer(seen));
  EXPECT_EQ(seen, request);
  ASSERT_NE(flow_->host.get(), nullptr);
  EXPECT_EQ(*flow_->host.get(), "www.example.com");
  EXPECT_EQ(sticky_link("example.com"), "lo");
  ASSERT_NE(flow_->link.get(), nullptr);
  EXPECT_EQ(*flow_->link.get(), "lo");

  const std::string answer = "HTTP/1.1 204 No Content\r\n\r\n";
  asio::write(far, asio::buffer(answer));
  far.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(read_to_end(app_peer_), answer);
  app_peer_.shutdown(tcp::socket::shutdown_send);
  join_relay();

  EXPECT_EQ(flow_->tx_bytes, request.size());
  EXPECT_EQ(flow_->rx_bytes, answer.size());
  EXPECT_EQ(link_->tx_bytes, request.size());
  EXPECT_EQ(link_->open_flows[0], 0u);  // the lease went with the task
  EXPECT_EQ(table_->len(), 0u);
}

TEST_F(TcpFlowTest, SilentWebClientIsKeyedByItsDestinationAfterTheSniffTime) {
  auto destination = listen(443);
  start_flow(destination);
  tcp::socket far = server_.accept();  // comes once the sniffing time is over
  EXPECT_EQ(flow_->host.get(), nullptr);
  EXPECT_EQ(sticky_link(destination.ip.to_string()), "lo");

  asio::write(app_peer_, asio::buffer(std::string("late")));
  app_peer_.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(read_to_end(far), "late");  // nothing was written before the relay
  far.close();                          // the flow ends once both sides ended
  join_relay();
}

TEST_F(TcpFlowTest, OtherPortsDialAtOnceWithoutSniffing) {
  auto destination = listen(2222);
  start_flow(destination);
  tcp::socket far = server_.accept();
  asio::write(app_peer_, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: a.example\r\n\r\n")));
  app_peer_.shutdown(tcp::socket::shutdown_send);
  read_to_end(far);
  far.close();
  join_relay();
  EXPECT_EQ(flow_->host.get(), nullptr);
}

TEST_F(TcpFlowTest, ApplicationThatClosesWhileSniffedDialsNothing) {
  auto destination = listen(8080);
  start_flow(destination);
  app_peer_.shutdown(tcp::socket::shutdown_send);
  join(task_);
  server_.non_blocking(true);
  std::error_code ec;
  tcp::socket never = server_.accept(ec);
  EXPECT_EQ(ec, asio::error::would_block);
  EXPECT_EQ(flow_->link.get(), nullptr);
}

TEST_F(TcpFlowTest, NoLinkForTheFamilyEndsTheFlowBeforeAnything) {
  brindlemoor::testing::CaptureLogger logger;
  start_flow({asio::ip::make_address("2001:db8::1"), 443});
  join(task_);
  EXPECT_EQ(read_to_end(app_peer_), "");  // the application's connection ends
  EXPECT_TRUE(logger.records().empty());
  EXPECT_EQ(link_->open_flows[0], 0u);
}

TEST_F(TcpFlowTest, FailedDialIsLoggedWithDestinationAndKey) {
  brindlemoor::testing::CaptureLogger logger;
  brindlemoor::testing::RefusingPeer refusing(testing::unique_loopback_address());
  const auto destination = SocketAddress::from(refusing.endpoint());
  start_flow(destination);
  join(task_);
  bool logged = false;
  for (const auto& r : logger.records()) {
    if (r.level == log::Level::debug && r.target == tcp_log_target &&
        r.message.starts_with(fmt::format("tcp {} ({}): ", destination.text(), destination.ip.to_string()))) {
      logged = r.message.find("refused") != std::string::npos;
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(TcpFlowTest, LostLinkClosesTheRelayingFlow) {
  auto destination = listen(2222);
  start_flow(destination);
  tcp::socket far = server_.accept();
  // A byte through the relay proves that the flow has its link.
  asio::write(app_peer_, asio::buffer("x", 1));
  char seen = 0;
  asio::read(far, asio::buffer(&seen, 1));
  EXPECT_EQ(table_->close_on_link("lo"), 1u);
  join_relay();
  // The application learns that its connection broke: a reset, not an orderly end of the stream.
  std::string rest;
  std::error_code ended;
  asio::read(app_peer_, asio::dynamic_buffer(rest), ended);
  EXPECT_EQ(ended, asio::error::connection_reset);
  EXPECT_EQ(table_->len(), 0u);
}

}  // namespace
}  // namespace brindlemoor::engine
