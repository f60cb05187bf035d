/*
 * Checks how flow readings become connection rows. The tests cover the JSON key order of a row and
 * rates worked out from the previous sample's counters over the elapsed seconds. They also cover
 * owner, process-name and link-name lookups through RowContext, the rounding and saturation of
 * rate_of, and the sort order of the rows. connection_rows also fills the caller's map with each
 * flow's current rx/tx counters, ready to serve as the next call's previous sample.
 */
#include "app/connections.h"

#include <gtest/gtest.h>

#include "app/status.h"

namespace brindlemoor::app {
namespace {

using namespace std::chrono_literals;
using Counters = std::unordered_map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>>;

FlowReading flow(std::uint64_t id, std::uint64_t rx, std::uint64_t tx, net::Instant created,
                 net::FlowProto proto = net::FlowProto::tcp) {
  FlowReading f;
  f.id = id;
  f.proto = proto;
  f.client_port = static_cast<std::uint16_t>(40000 + id);
  f.destination = asio::ip::make_address("203.0.113.10");
  f.destination_port = 443;
  f.rx = rx;
  f.tx = tx;
  f.created = created;
  return f;
}

TEST(ConnectionJson, EveryKeyInOrder) {
  Connection c;
  c.id = 7;
  c.proto = net::FlowProto::udp;
  c.destination = "[2001:db8::1]:53";
  c.link_id = "eth0";
  c.link_name = "Desk";
  c.rx = 10;
  c.tx = 20;
  c.rx_rate = 3;
  c.tx_rate = 4;
  c.seconds = 2;
  const std::vector<Connection> list = {c};
  // Fields left unset on the row, app and host, appear as null, and every key keeps its fixed
  // position.
  const std::string expected =
      R"([{"id":7,"proto":"udp","app":null,"host":null,"destination":"[2001:db8::1]:53","linkId":"eth0",)"
      R"("linkName":"Desk","rx":10,"tx":20,"rxRate":3,"txRate":4,"seconds":2}])";
  EXPECT_EQ(compact_json(to_json(list)), expected);
}

TEST(ConnectionRows, RatesFromThePreviousSample) {
  const net::Instant now = net::Clock::now();
  ConnectionSamples previous;
  previous.counters[1] = {1000, 500};
  previous.counters[2] = {9000, 9000};  // counters that went backwards give no rate
  // The previous sample was taken 1.5 s before now, which matches the elapsed value given to
  // RowContext below.
  previous.taken_at = now - 1500ms;

  // Flow 1 gives an rx rate of (2500−1000)/1.5 = 1000 and a tx rate of (800−500)/1.5 = 200. Flow
  // 2's counters fell, so both its rates are 0. Flow 3 has no previous counters, and it was
  // created 1 s after now.
  const std::vector<FlowReading> flows = {flow(1, 2500, 800, now - 2900ms), flow(2, 10, 10, now),
                                          flow(3, 70, 30, now + 1s)};
  Counters next;
  // The fields are the previous sample, the elapsed seconds, then the owner map, process names and
  // link names, which are all left null here, and the current time.
  RowContext context{&previous, 1.5, nullptr, nullptr, nullptr, now};
  const std::vector<Connection> rows = connection_rows(flows, context, next);

  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].rx_rate, 1000u);
  EXPECT_EQ(rows[0].tx_rate, 200u);
  EXPECT_EQ(rows[0].seconds, 2u) << "2.9 s is 2 whole seconds";
  EXPECT_EQ(rows[0].destination, "203.0.113.10:443");
  EXPECT_EQ(rows[1].rx_rate, 0u);
  EXPECT_EQ(rows[1].tx_rate, 0u);
  EXPECT_EQ(rows[2].rx_rate, 0u) << "a flow the previous list did not see has no rate";
  EXPECT_EQ(rows[2].rx, 70u);
  EXPECT_EQ(rows[2].seconds, 0u) << "a clock that reads earlier than the creation gives 0";
  EXPECT_EQ(next, (Counters{{1, {2500, 800}}, {2, {10, 10}}, {3, {70, 30}}}));

  // With no elapsed time, or an elapsed time of zero, no rate is computed even for flow 1, so
  // there is never a division by zero.
  for (std::optional<double> elapsed : {std::optional<double>(), std::optional<double>(0.0)}) {
    Counters ignored;
    RowContext no_rates{&previous, elapsed, nullptr, nullptr, nullptr, now};
    EXPECT_EQ(connection_rows(flows, no_rates, ignored)[0].rx_rate, 0u);
  }
}

TEST(ConnectionRows, OwnersNamesAndLinks) {
  const net::Instant now = net::Clock::now();
  sys::OwnerMap owners;
  // Flows 1 and 2 (TCP ports 40001 and 40002) both belong to pid 4, and flow 3 (UDP port 40003)
  // belongs to pid 321. Flow 4's port 40004 has no owner.
  owners[sys::PortKey{sys::Transport::tcp, 40001}] = 4;
  owners[sys::PortKey{sys::Transport::tcp, 40002}] = 4;
  owners[sys::PortKey{sys::Transport::udp, 40003}] = 321;
  int lookups = 0;
  // The lookup counts its calls. It names pid 4 and returns nothing for any other pid.
  ProcessNames names([&lookups](std::uint32_t pid) -> std::optional<std::string> {
    ++lookups;
    if (pid == 4) return "System";
    return std::nullopt;
  });
  const LinkNames link_names{{"eth0", "Desk"}};

  std::vector<FlowReading> flows = {flow(1, 0, 0, now), flow(2, 0, 0, now),
                                    flow(3, 0, 0, now, net::FlowProto::udp), flow(4, 0, 0, now)};
  flows[0].host = "example.com";
  flows[0].link = "eth0";
  flows[1].link = "gone0";
  flows[3].destination = asio::ip::make_address("2001:db8::1");

  Counters next;
  RowContext context{nullptr, std::nullopt, &owners, &names, &link_names, now};
  const std::vector<Connection> rows = connection_rows(flows, context, next);
  EXPECT_EQ(rows[0].app, "System");
  EXPECT_EQ(rows[0].host, "example.com");
  EXPECT_EQ(rows[0].link_name, "Desk");
  EXPECT_EQ(rows[1].app, "System");
  EXPECT_EQ(rows[1].link_id, "gone0");
  EXPECT_EQ(rows[1].link_name, std::nullopt) << "a link id that names no link";
  EXPECT_EQ(rows[2].app, std::nullopt) << "a nameless process";
  EXPECT_EQ(rows[2].link_id, std::nullopt);
  EXPECT_EQ(rows[3].app, std::nullopt) << "no owner found";
  EXPECT_EQ(rows[3].destination, "[2001:db8::1]:443");
  // Pids 4 and 321 each cost one lookup, even though pid 4 owns two flows and pid 321 has no name.
  EXPECT_EQ(lookups, 2) << "each process id is asked once per list, nameless ones too";
}

TEST(ConnectionRows, RateConversion) {
  // 1000 bytes over 1.5 s is 666.67 per second, which is truncated to 666.
  EXPECT_EQ(rate_of(1000, 1.5), 666u);
  EXPECT_EQ(rate_of(0, 1.0), 0u);
  // The largest count over a nanosecond saturates at the maximum instead of overflowing.
  EXPECT_EQ(rate_of(~0ull, 1e-9), ~0ull);
}

TEST(ConnectionSort, RateSumThenByteSumThenStable) {
  auto row = [](std::uint64_t id, std::uint64_t rate, std::uint64_t bytes) {
    Connection c;
    c.id = id;
    c.rx_rate = rate;
    c.rx = bytes;
    return c;
  };
  std::vector<Connection> rows = {row(1, 0, 10), row(2, 0, 20), row(3, 5, 0), row(4, 0, 20), row(5, 5, 1)};
  sort_connections(rows);
  std::vector<std::uint64_t> ids;
  for (const Connection& c : rows) ids.push_back(c.id);
  // Rows 5 and 3 share the top rate of 5, and row 5 leads because it has more bytes (1 against 0).
  // Rows 2 and 4 tie on 20 bytes and keep their input order. Row 1, with 10 bytes, comes last.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{5, 3, 2, 4, 1}));
}

}  // namespace
}  // namespace brindlemoor::app
