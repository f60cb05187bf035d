#include "engine/loop.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "rt/task.h"
#include "support/capture_logger.h"
#include "support/link_fixture.h"
#include "support/run_io.h"
#include "support/stack_harness.h"

namespace brindlemoor::engine {
namespace {

using stack::testing::Bytes;
using stack::testing::MemoryDevice;
using testing::CaptureLogger;
constexpr std::string_view target = "brindlemoor_lib::engine";

// A single-threaded io_context driven by the test, with the bounded wait the tests use.
struct Loop {
  void poll() {
    io.restart();
    io.poll();
  }
  bool run_until(const std::function<bool()>& done) { return brindlemoor::testing::run_io_until(io, done); }
  asio::io_context io;
};

// A flow whose task only waits, as a relay in the middle of a transfer does, until it is aborted or closed.
// With `local`, the flow was dialled from that address of its link.
std::shared_ptr<Flow> open_flow(asio::io_context& io, const std::shared_ptr<FlowTable>& flows,
                                FlowProto proto, std::optional<std::string> link,
                                std::string_view local = {}) {
  auto flow = flows->register_flow(proto, {asio::ip::make_address("10.77.0.1"), 40000},
                                   {asio::ip::make_address("192.0.2.1"), 443});
  if (link) {
    flow->set_link(std::make_shared<const std::string>(*link),
                   local.empty() ? asio::ip::address() : asio::ip::make_address(local));
  }
  rt::Task<void> task =
      rt::spawn(io.get_executor(), [guard = FlowGuard(flows, flow)]() -> asio::awaitable<void> {
        co_await guard.flow()->close_notification().notified();
      });
  flows->attach(*flow, std::move(task));
  return flow;
}

TEST(WaitStopped, CompletesOnTrueOrWhenTheSenderGoes) {
  Loop loop;
  struct Case {
    const char* name;
    std::function<void(std::optional<StopSender>&)> act;
  };
  const std::vector<Case> cases = {
      {"true sent", [](auto& tx) { tx->send(true); }},
      {"sender dropped", [](auto& tx) { tx.reset(); }},
  };
  for (const Case& c : cases) {
    auto [tx, rx] = rt::watch<bool>(false);
    std::optional<StopSender> sender(std::move(tx));
    bool done = false;
    asio::co_spawn(loop.io, wait_stopped(rx), [&](std::exception_ptr) { done = true; });
    sender->send(false);  // a change that is not a stop
    loop.poll();
    EXPECT_FALSE(done) << c.name;
    c.act(sender);
    EXPECT_TRUE(loop.run_until([&] { return done; })) << c.name;
  }
  // A receiver that already holds true completes at once.
  auto [tx, rx] = rt::watch<bool>(true);
  bool done = false;
  asio::co_spawn(loop.io, wait_stopped(rx), [&](std::exception_ptr) { done = true; });
  EXPECT_TRUE(loop.run_until([&] { return done; }));
}

class AcceptLoopTest : public ::testing::Test {
 protected:
  AcceptLoopTest() : queues(std::make_shared<MemoryDevice::Queues>(loop.io)) {}

  void start_loop() {
    stack::Stack stack = stack::Stack::start(loop.io.get_executor(), std::make_unique<MemoryDevice>(queues));
    asio::co_spawn(loop.io,
                   accept_loop(std::move(stack), stop_rx, flows,
                               [this](stack::Accepted item) { dispatched.push_back(std::move(item)); }),
                   [this](std::exception_ptr) { ended = true; });
  }
  void inject_udp(std::uint16_t port) {
    Bytes packet(200);
    const Bytes payload = {1, 2, 3};
    packet.resize(stack::write_udp_packet(packet, stack::testing::v4(10, 77, 0, 1),
                                          stack::testing::v4(192, 0, 2, 1), port, 53, payload));
    queues->in.push_back(std::move(packet));
    queues->wake.cancel();
  }

  CaptureLogger logger;
  Loop loop;
  std::shared_ptr<MemoryDevice::Queues> queues;
  std::shared_ptr<FlowTable> flows = std::make_shared<FlowTable>();
  StopSender stop_tx = rt::watch<bool>(false).first;
  StopReceiver stop_rx = stop_tx.subscribe();
  std::vector<stack::Accepted> dispatched;
  bool ended = false;
};

TEST_F(AcceptLoopTest, DispatchesEveryItemThenStopAbortsEveryFlowAndTheStack) {
  start_loop();
  inject_udp(5000);
  inject_udp(5001);
  ASSERT_TRUE(loop.run_until([&] { return dispatched.size() == 2; }));
  EXPECT_TRUE(std::holds_alternative<stack::UdpStream>(dispatched[0]));

  open_flow(loop.io, flows, FlowProto::tcp, "eth0");
  open_flow(loop.io, flows, FlowProto::udp, std::nullopt);
  ASSERT_EQ(flows->len(), 2u);

  // An item and the stop ready together: the stop is taken, and nothing is dispatched after it.
  inject_udp(5002);
  stop_tx.send(true);
  ASSERT_TRUE(loop.run_until([&] { return ended; }));
  EXPECT_LE(dispatched.size(), 3u);
  EXPECT_TRUE(loop.run_until([&] { return flows->len() == 0; }));
  EXPECT_TRUE(queues->cancelled);
  for (const auto& r : logger.records()) EXPECT_NE(r.level, log::Level::error) << r.message;
}

TEST_F(AcceptLoopTest, APacketStackThatStopsEndsTheLoopWithAnError) {
  start_loop();
  open_flow(loop.io, flows, FlowProto::udp, "eth0");
  queues->cancelled = true;  // the device now fails every read
  queues->wake.cancel();
  ASSERT_TRUE(loop.run_until([&] { return ended; }));
  bool logged = false;
  for (const auto& r : logger.records()) {
    logged |=
        r.level == log::Level::error && r.target == target && r.message.starts_with("packet stack stopped: ");
  }
  EXPECT_TRUE(logged);
  EXPECT_TRUE(loop.run_until([&] { return flows->len() == 0; }));
}

TEST_F(AcceptLoopTest, DispatchedStreamsAreFlowsForTheLifeOfTheirTasksAndOtherDataIsDropped) {
  auto dialer = std::make_shared<net::Dialer>(
      std::make_shared<net::Router>(std::make_shared<net::LinkRegistry>(), net::RouterSettings{}));
  auto echoes = std::make_shared<EchoSockets>(loop.io.get_executor());
  start_loop();
  inject_udp(5000);
  ASSERT_TRUE(loop.run_until([&] { return dispatched.size() == 1; }));
  // No link can carry it: the flow's task ends at once, and its guard takes the flow out of the table.
  dispatch_stream(loop.io.get_executor(), std::move(dispatched[0]), dialer, flows, echoes);
  EXPECT_EQ(flows->len(), 1u);
  EXPECT_TRUE(loop.run_until([&] { return flows->len() == 0; }));
  EXPECT_EQ(flows->register_flow(FlowProto::udp, {}, {})->id, 1u);

  dispatch_stream(loop.io.get_executor(), stack::NetworkData{{0x00, 0x01}}, dialer, flows, echoes);
  EXPECT_EQ(flows->len(), 1u);  // only the one registered by hand
  stop_tx.send(true);
  ASSERT_TRUE(loop.run_until([&] { return ended; }));
}

TEST(Reaper, ClosesTheFlowsOfUnusableLinksOnceAndLogsOnlyPassesThatClosedAny) {
  CaptureLogger logger;
  Loop loop;
  auto links = std::make_shared<net::LinkRegistry>();
  net::testing::add_link(*links, {.id = "wlan0"});
  net::testing::add_link(*links, {.id = "eth0", .state = net::HealthState::Down});
  net::testing::add_link(*links, {.id = "usb0", .present = false});
  auto flows = std::make_shared<FlowTable>();
  auto kept = open_flow(loop.io, flows, FlowProto::tcp, "wlan0");
  auto dialling = open_flow(loop.io, flows, FlowProto::tcp, std::nullopt);
  auto tcp_lost = open_flow(loop.io, flows, FlowProto::tcp, "eth0");
  auto udp_lost = open_flow(loop.io, flows, FlowProto::udp, "usb0");
  loop.poll();  // the flow tasks reach their wait

  auto [stop_tx, stop_rx] = rt::watch<bool>(false);
  bool ended = false;
  asio::co_spawn(loop.io, reap_lost_flows(stop_rx, links, flows), [&](std::exception_ptr) { ended = true; });
  // The first pass runs at the task's start.
  ASSERT_TRUE(loop.run_until([&] { return flows->len() == 2; }));
  EXPECT_TRUE(tcp_lost->closing && udp_lost->closing);
  EXPECT_FALSE(kept->closing || dialling->closing);
  const std::vector<std::string> expected = {"eth0: closed 1 flows after the network was lost",
                                             "usb0: closed 1 flows after the network was lost"};
  std::vector<std::string> messages;
  for (const auto& r : logger.records()) messages.push_back(r.message);
  EXPECT_EQ(messages, expected);

  // A link that stays lost is looked at again, but a pass that closes nothing says nothing.
  reap_lost_flows_once(*links, *flows);
  EXPECT_EQ(logger.records().size(), 2u);

  stop_tx.send(true);
  EXPECT_TRUE(loop.run_until([&] { return ended; }));
  EXPECT_EQ(flows->len(), 2u);
}

// A new lease, a retired temporary IPv6 address: the flows dialled from an address that has left its link
// are reset at once, the others stay, and the log says how many and why.
TEST(Reaper, ResetsTheFlowsDialledFromAnAddressTheirLinkLost) {
  CaptureLogger logger;
  Loop loop;
  auto links = std::make_shared<net::LinkRegistry>();
  auto wlan0 = net::testing::add_link(*links, {.id = "wlan0", .ipv4 = "192.0.2.5", .ipv6 = "2001:db8::5"});
  auto eth0 = net::testing::add_link(*links, {.id = "eth0", .ipv4 = "198.51.100.7"});
  auto flows = std::make_shared<FlowTable>();
  auto old_v4 = open_flow(loop.io, flows, FlowProto::tcp, "wlan0", "192.0.2.5");
  auto old_v4_udp = open_flow(loop.io, flows, FlowProto::udp, "wlan0", "192.0.2.5");
  auto kept_v6 = open_flow(loop.io, flows, FlowProto::tcp, "wlan0", "2001:db8::5");
  auto unknown = open_flow(loop.io, flows, FlowProto::tcp, "wlan0");  // noted without its address
  auto other_link = open_flow(loop.io, flows, FlowProto::tcp, "eth0", "198.51.100.7");
  loop.poll();

  auto [stop_tx, stop_rx] = rt::watch<bool>(false);
  bool ended = false;
  asio::co_spawn(loop.io, reap_lost_flows(stop_rx, links, flows), [&](std::exception_ptr) { ended = true; });
  loop.poll();
  EXPECT_EQ(flows->len(), 5u) << "nothing was lost yet";

  // The refresh saw the IPv4 lease change; the same address on another link means nothing here.
  *wlan0->addresses.lock() = {asio::ip::make_address("2001:db8::5"), asio::ip::make_address("192.0.2.6"),
                              asio::ip::make_address("198.51.100.7")};
  *eth0->addresses.lock() = {asio::ip::make_address("198.51.100.7")};
  wlan0->address_losses += 1;
  ASSERT_TRUE(loop.run_until([&] { return flows->len() == 3; }));
  EXPECT_TRUE(old_v4->closing && old_v4_udp->closing);
  EXPECT_FALSE(kept_v6->closing || unknown->closing || other_link->closing);
  std::vector<std::string> messages;
  for (const auto& r : logger.records()) messages.push_back(r.message);
  EXPECT_EQ(messages,
            std::vector<std::string>{"wlan0: reset 2 flows after the link's address 192.0.2.5 went away"});

  // Looking again finds nothing more to reset and says nothing.
  reset_flows_of_lost_addresses(*links, *flows);
  EXPECT_EQ(logger.records().size(), 1u);

  stop_tx.send(true);
  EXPECT_TRUE(loop.run_until([&] { return ended; }));
}

}  // namespace
}  // namespace brindlemoor::engine
