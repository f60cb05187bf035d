#include "engine/flows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "rt/notify.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace brindlemoor::engine {
namespace {

const SocketAddress client{asio::ip::make_address("10.77.0.1"), 40000};
const SocketAddress destination{asio::ip::make_address("192.0.2.1"), 443};

class FlowTableTest : public ::testing::Test {
 protected:
  // A flow whose task holds its guard. TCP tasks end on the close request, UDP tasks only when aborted.
  struct Running {
    std::shared_ptr<Flow> flow;
    rt::Task<void> task;
  };

  Running start_flow(FlowProto proto, const char* link = nullptr) {
    auto flow = table_->register_flow(proto, client, destination);
    if (link) flow->link.set(link);
    auto task = rt::spawn(runtime_.executor(),
                          [guard = FlowGuard(table_, flow), this]() mutable -> asio::awaitable<void> {
                            if (guard.flow()->proto == FlowProto::tcp) {
                              co_await guard.flow()->close_notification().notified();
                            } else {
                              co_await never_.notified();
                            }
                          });
    table_->attach(*flow, task);
    return {flow, task};
  }

  Result<void> join(const rt::Task<void>& task) { return rt::block_on(runtime_, task.join()); }

  rt::Runtime runtime_{2, 1};
  std::shared_ptr<FlowTable> table_ = std::make_shared<FlowTable>();
  rt::Notify never_;
};

TEST_F(FlowTableTest, IdsStartAtZeroAndAreNeverReused) {
  auto first = table_->register_flow(FlowProto::tcp, client, destination);
  {
    FlowGuard gone(table_, first);
  }  // its task ended at once
  auto second = table_->register_flow(FlowProto::udp, client, destination);
  auto third = table_->register_flow(FlowProto::tcp, client, destination);
  EXPECT_EQ(first->id, 0u);
  EXPECT_EQ(second->id, 1u);
  EXPECT_EQ(third->id, 2u);
  EXPECT_EQ(table_->len(), 2u);

  // A flow of another table is not this table's to remove, wherever it is in its own.
  FlowTable other;
  const auto stranger = other.register_flow(FlowProto::tcp, client, destination);
  table_->remove(*stranger);
  EXPECT_EQ(table_->len(), 2u);
  EXPECT_EQ(other.len(), 1u);
  EXPECT_EQ(second->destination, destination);
  EXPECT_EQ(second->proto, FlowProto::udp);
  EXPECT_EQ(second->host.get(), nullptr);
}

TEST_F(FlowTableTest, SetOnceKeepsTheFirstValue) {
  auto flow = table_->register_flow(FlowProto::tcp, client, destination);
  EXPECT_TRUE(flow->host.set("a.example"));
  EXPECT_FALSE(flow->host.set("b.example"));
  ASSERT_NE(flow->host.get(), nullptr);
  EXPECT_EQ(*flow->host.get(), "a.example");

  // A shared text is kept by the flow, not copied, for as long as the flow lives.
  auto id = std::make_shared<const std::string>("eth0");
  const std::weak_ptr<const std::string> held = id;
  EXPECT_TRUE(flow->link.set(std::move(id)));
  EXPECT_FALSE(flow->link.set("wlan0"));
  EXPECT_EQ(flow->link.get(), held.lock().get());
  EXPECT_EQ(*flow->link.get(), "eth0");
  table_->remove(*flow);
  flow.reset();
  EXPECT_TRUE(held.expired());
}

// Once the task hands a flow over, its carrier gets the requests made before and after, until it lets go.
TEST_F(FlowTableTest, CarrierGetsTheRequestsUntilItLetsGo) {
  struct Carrier : FlowCarrier {
    void abort() override { ++aborts; }
    void close() override { ++closes; }
    int aborts = 0;
    int closes = 0;
  };
  auto flow = table_->register_flow(FlowProto::tcp, client, destination);
  flow->request_close();
  Carrier carrier;
  flow->hand_over(carrier);
  EXPECT_EQ(carrier.closes, 1);
  EXPECT_EQ(carrier.aborts, 0);
  flow->cancel();
  EXPECT_EQ(carrier.aborts, 1);

  // A task handle attached after the hand-over is dropped: the carrier has the flow.
  rt::Notify go;
  auto task = rt::spawn(runtime_.executor(), [&go]() -> asio::awaitable<void> { co_await go.notified(); });
  table_->attach(*flow, task);
  flow->cancel();
  EXPECT_EQ(carrier.aborts, 2);

  flow->let_go(carrier);
  flow->cancel();
  flow->request_close();
  EXPECT_EQ(carrier.aborts, 2);
  EXPECT_EQ(carrier.closes, 1);
  go.notify_one();
  EXPECT_TRUE(join(task).has_value()) << "the dropped handle aborted nothing";
}

TEST_F(FlowTableTest, AttachAfterTheFlowLeftDropsTheHandleWithoutAborting) {
  rt::Notify go;
  auto flow = table_->register_flow(FlowProto::udp, client, destination);
  table_->remove(*flow);
  auto task = rt::spawn(runtime_.executor(), [&go]() -> asio::awaitable<void> { co_await go.notified(); });
  table_->attach(*flow, task);
  EXPECT_EQ(table_->len(), 0u);
  flow->cancel();  // nothing attached: nothing to abort
  go.notify_one();
  EXPECT_TRUE(join(task).has_value());
}

TEST_F(FlowTableTest, CloseOnLinkClosesEachFlowOnceAndLeavesDiallingFlows) {
  auto tcp_a = start_flow(FlowProto::tcp, "eth0");
  auto udp_a = start_flow(FlowProto::udp, "eth0");
  auto tcp_b = start_flow(FlowProto::tcp, "wlan0");
  auto dialling = start_flow(FlowProto::udp);
  auto prefix = start_flow(FlowProto::tcp, "eth");

  EXPECT_EQ(table_->close_on_link("eth0"), 2u);
  EXPECT_TRUE(tcp_a.flow->closing);
  EXPECT_TRUE(udp_a.flow->closing);
  EXPECT_FALSE(tcp_b.flow->closing);
  EXPECT_FALSE(dialling.flow->closing);
  EXPECT_FALSE(prefix.flow->closing);
  // The second call closes nothing, even while the closed flows may still be in the table.
  EXPECT_EQ(table_->close_on_link("eth0"), 0u);

  // UDP is aborted; TCP got the close request and ends by itself.
  EXPECT_EQ(join(udp_a.task).error().kind(), ErrorKind::cancelled);
  EXPECT_TRUE(join(tcp_a.task).has_value());
  EXPECT_EQ(table_->len(), 3u);
  EXPECT_FALSE(tcp_b.task.is_finished());
  EXPECT_FALSE(dialling.task.is_finished());
}

TEST_F(FlowTableTest, CloseRequestIsKeptUntilTheTaskWaits) {
  auto flow = table_->register_flow(FlowProto::tcp, client, destination);
  flow->link.set("eth0");
  EXPECT_EQ(table_->close_on_link("eth0"), 1u);
  EXPECT_EQ(table_->len(), 1u);  // closing flows are counted until their task ends
  auto task = rt::spawn(runtime_.executor(), [guard = FlowGuard(table_, flow)]() -> asio::awaitable<void> {
    co_await guard.flow()->close_notification().notified();
  });
  table_->attach(*flow, task);
  EXPECT_TRUE(join(task).has_value());
  EXPECT_EQ(table_->len(), 0u);
}

TEST_F(FlowTableTest, CloseAllAbortsEveryFlowAndTheGuardsEmptyTheTable) {
  EXPECT_EQ(table_->close_on_link("eth0"), 0u);
  table_->close_all();  // empty table: nothing to do

  std::vector<Running> flows{start_flow(FlowProto::tcp, "eth0"), start_flow(FlowProto::udp, "eth0"),
                             start_flow(FlowProto::tcp)};
  table_->close_all();
  for (auto& running : flows) {
    EXPECT_EQ(join(running.task).error().kind(), ErrorKind::cancelled);
    EXPECT_FALSE(running.flow->closing);
  }
  EXPECT_EQ(table_->len(), 0u);
}

TEST_F(FlowTableTest, MakeRoomAbortsTheFlowIdleLongestOfThatProtocolOnly) {
  const auto t0 = Flow::Clock::now();
  auto busy = start_flow(FlowProto::udp, "eth0");
  auto idle = start_flow(FlowProto::udp, "eth0");
  auto tcp = start_flow(FlowProto::tcp, "eth0");
  busy.flow->touch(t0 + std::chrono::seconds(5));
  idle.flow->touch(t0 + std::chrono::seconds(1));
  tcp.flow->touch(t0);  // idle longer still, but another protocol

  EXPECT_EQ(table_->make_room(FlowProto::udp, 3), 0u);  // under the limit: nothing to do
  EXPECT_EQ(table_->make_room(FlowProto::udp, 2), 1u);
  EXPECT_EQ(join(idle.task).error().kind(), ErrorKind::cancelled);
  EXPECT_TRUE(idle.flow->closing);
  EXPECT_FALSE(busy.flow->closing);
  EXPECT_FALSE(tcp.task.is_finished());
  EXPECT_EQ(table_->len(), 2u);

  // A flow already on its way out does not count and is not picked again: the next one goes.
  auto fresh = start_flow(FlowProto::udp, "eth0");
  fresh.flow->touch(t0 + std::chrono::seconds(9));
  busy.flow->closing = true;
  EXPECT_EQ(table_->make_room(FlowProto::udp, 2), 0u);
  busy.flow->closing = false;
  EXPECT_EQ(table_->make_room(FlowProto::udp, 2), 1u);
  EXPECT_EQ(join(busy.task).error().kind(), ErrorKind::cancelled);
  EXPECT_FALSE(fresh.flow->closing);
}

TEST_F(FlowTableTest, BoundedRegistrationsFromSeveralThreadsNeverExceedTheBound) {
  // Several stack shards register flows into one table at once: making room and entering the flow are one
  // step, or two threads that both found room for one more would both enter theirs.
  constexpr std::size_t limit = 4;
  constexpr int threads = 4;
  constexpr int per_thread = 2000;
  std::atomic<std::size_t> most_open{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([this, &most_open] {
      for (int i = 0; i < per_thread; ++i) {
        table_->register_flow(FlowProto::udp, client, destination, limit);
        std::size_t open = 0;
        for (const auto& flow : table_->snapshot()) {
          if (flow->closing) {
            table_->remove(*flow);  // as its aborted task would
          } else {
            ++open;
          }
        }
        std::size_t seen = most_open.load();
        while (open > seen && !most_open.compare_exchange_weak(seen, open)) {
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_LE(most_open.load(), limit);
  std::size_t open = 0;
  for (const auto& flow : table_->snapshot()) open += flow->closing ? 0 : 1;
  EXPECT_EQ(open, limit);
}

TEST_F(FlowTableTest, ConcurrentRegistrationsAndClosesCountEachFlowOnce) {
  constexpr int threads = 4;
  constexpr int per_thread = 250;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([this] {
      for (int i = 0; i < per_thread; ++i)
        table_->register_flow(FlowProto::tcp, client, destination)->link.set("eth0");
    });
  }
  for (auto& w : workers) w.join();
  workers.clear();

  auto flows = table_->snapshot();
  ASSERT_EQ(flows.size(), static_cast<std::size_t>(threads * per_thread));
  std::vector<std::uint64_t> ids;
  for (const auto& flow : flows) ids.push_back(flow->id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids.front(), 0u);
  EXPECT_EQ(ids.back(), static_cast<std::uint64_t>(threads * per_thread - 1));

  std::atomic<std::size_t> closed{0};
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([this, &closed] { closed += table_->close_on_link("eth0"); });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(closed.load(), static_cast<std::size_t>(threads * per_thread));
}

}  // namespace
}  // namespace brindlemoor::engine
