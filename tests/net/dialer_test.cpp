#include "net/dialer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "rt/runtime.h"
#include "support/capture_logger.h"
#include "support/descriptors_used_up.h"
#include "support/link_fixture.h"
#include "support/loopback_peers.h"
#include "support/run_to_end.h"

namespace brindlemoor::net {
namespace {

using brindlemoor::testing::AcceptingPeer;
using brindlemoor::testing::loopback_index;
using brindlemoor::testing::RefusingPeer;
using testing::add_link;
using testing::LinkSpec;

const asio::ip::address local = asio::ip::make_address("127.0.0.1");

// A link on the loopback interface; "192.0.2.1" as its address makes every bind through it fail.
LinkSpec loopback_link(std::string id, std::string ipv4 = "127.0.0.1") {
  return {.id = std::move(id), .ipv4 = std::move(ipv4), .if_index = loopback_index()};
}

// Every Router here uses these settings with adaptive off; the tests then expect links to be tried
// in the order they were added.
RouterSettings plain_settings() {
  RouterSettings settings;
  settings.adaptive = false;
  return settings;
}

// All UDP destinations use port 53; the tests vary only the address.
asio::ip::udp::endpoint udp_to(const char* address) {
  return {asio::ip::make_address(address), 53};
}

class DialerTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> operation) {
    return brindlemoor::testing::run_to_end(runtime_.executor(), std::move(operation));
  }

  rt::Runtime runtime_{2, 1};
};

TEST_F(DialerTest, ConnectTcpMovesToTheSecondLinkAfterAFailure) {
  brindlemoor::testing::CaptureLogger logger;
  AcceptingPeer peer(local);
  auto registry = std::make_shared<LinkRegistry>();
  auto a = add_link(*registry, loopback_link("a", "192.0.2.1"));
  auto b = add_link(*registry, loopback_link("b"));
  Dialer dialer(std::make_shared<Router>(registry, plain_settings()));

  auto connected = run(dialer.connect_tcp(peer.endpoint(), "example.com"));
  ASSERT_TRUE(connected.has_value()) << connected.error().message();
  EXPECT_EQ(connected->lease.link(), b);
  EXPECT_EQ(connected->lease.proto(), FlowProto::tcp);
  // The lease inside `connected` is still held here, which is why b counts one open TCP flow.
  EXPECT_EQ(b->open_flows[0].load(), 1u);
  EXPECT_EQ(a->open_flows[0].load(), 0u) << "the failed attempt's lease is released";
  EXPECT_EQ(a->new_flows.load(), 1u) << "but it still counts as a new flow until the tick";

  // Only a's failure is recorded, at debug, with destination, link id and OS error text; b's
  // success adds no record.
  const auto records = logger.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::debug);
  EXPECT_EQ(records[0].target, "brindlemoor_lib::net::router");
  EXPECT_EQ(records[0].message,
            fmt::format("127.0.0.1:{} via a: Cannot assign requested address (os error 99)",
                        peer.endpoint().port()));
}

TEST_F(DialerTest, ConnectTcpReturnsTheLastErrorOrNoNetwork) {
  RefusingPeer refusing(local);
  auto registry = std::make_shared<LinkRegistry>();
  Dialer dialer(std::make_shared<Router>(registry, plain_settings()));

  // With an empty registry there is no link to try, so the error is network_unreachable and no
  // connect is attempted.
  auto none = run(dialer.connect_tcp(refusing.endpoint(), "k"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), ErrorKind::network_unreachable);
  EXPECT_EQ(none.error().message(), "no network is available");

  auto a = add_link(*registry, loopback_link("a", "192.0.2.1"));
  auto b = add_link(*registry, loopback_link("b"));
  auto c = add_link(*registry, loopback_link("c"));
  // a fails to bind and b is refused by the peer, so the expected error is b's; c is never reached
  // although it could be.
  auto failed = run(dialer.connect_tcp(refusing.endpoint(), "k"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::connection_refused) << "b's error, not a's";
  EXPECT_EQ(c->new_flows.load(), 0u) << "two attempts at most";
  // No lease survives a failed dial, so every link's TCP count is back to zero.
  for (const auto& link : {a, b, c}) EXPECT_EQ(link->open_flows[0].load(), 0u);
}

// A connection that failed on every link is told at Info with its destination and reason, once a minute per
// destination address however many flows to it fail.
TEST_F(DialerTest, AConnectionThatFailedEverywhereIsToldOncePerDestination) {
  brindlemoor::testing::CaptureLogger logger;
  RefusingPeer first(local);
  RefusingPeer same_address(local);
  const asio::ip::address other_address = asio::ip::make_address("127.0.0.2");
  RefusingPeer other(other_address);
  auto registry = std::make_shared<LinkRegistry>();
  add_link(*registry, loopback_link("a"));
  Dialer dialer(std::make_shared<Router>(registry, plain_settings()));

  // Four failing flows: first twice, same_address (the same address on another port) once, and
  // other once; only the first failure to each address should reach the Info log.
  for (const auto& peer : {&first, &same_address, &first, &other}) {
    EXPECT_FALSE(run(dialer.connect_tcp(peer->endpoint(), "example.com")).has_value());
  }
  std::vector<std::string> told;
  for (const auto& r : logger.records()) {
    if (r.level == log::Level::info) told.push_back(r.message);
  }
  const std::string refused = "Connection refused (os error 111)";
  EXPECT_EQ(told,
            (std::vector<std::string>{fmt::format("gave up connecting to 127.0.0.1:{} (example.com): {}",
                                                  first.endpoint().port(), refused),
                                      fmt::format("gave up connecting to 127.0.0.2:{} (example.com): {}",
                                                  other.endpoint().port(), refused)}));
}

TEST(QuietPeriodsTest, EachDestinationIsToldOncePerPeriod) {
  using namespace std::chrono_literals;
  QuietPeriods quiet(60s);
  const auto a = asio::ip::make_address("192.0.2.1");
  const auto b = asio::ip::make_address("2001:db8::1");
  const Clock::time_point t0{};
  struct Case {
    asio::ip::address destination;
    Clock::duration at;
    bool told;
  };
  // Trace for a: told at 0 s, quiet at 1 s and 59 s, told again at 60 s, which starts a new
  // period, so 119 s is quiet. b told at 2 s is quiet at 61 s and told at 62 s, so a period ends
  // exactly 60 s after the last report.
  const Case cases[] = {
      {a, 0s, true},  {a, 1s, false},  {b, 2s, true},    {a, 59s, false},
      {a, 60s, true}, {b, 61s, false}, {a, 119s, false}, {b, 62s, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quiet.tell(c.destination, t0 + c.at), c.told)
        << c.destination.to_string() << " at "
        << std::chrono::duration_cast<std::chrono::seconds>(c.at).count();
  }
  // Many destinations at once: those whose period is over are forgotten, the others are still quiet.
  for (std::uint32_t i = 0; i < 3000; ++i) quiet.tell(asio::ip::address_v4(0x0a000000 + i), t0 + 200s);
  EXPECT_FALSE(quiet.tell(asio::ip::address_v4(0x0a000000), t0 + 201s));
  // a was last told at 60 s, 141 s earlier, so it is told again whether or not its entry survived
  // the 3000 new destinations.
  EXPECT_TRUE(quiet.tell(a, t0 + 201s));
}

TEST_F(DialerTest, OpenUdpLeasesTheLinkOnceItsSocketExists) {
  brindlemoor::testing::CaptureLogger logger;
  auto registry = std::make_shared<LinkRegistry>();
  Dialer dialer(std::make_shared<Router>(registry, plain_settings()));

  // open_udp returns directly rather than as an awaitable; with no link it fails with the same
  // message as connect_tcp.
  auto none = dialer.open_udp(udp_to("192.0.2.7"), "192.0.2.7", runtime_.executor());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "no network is available");

  auto a = add_link(*registry, loopback_link("a", "192.0.2.1"));
  auto b = add_link(*registry, loopback_link("b"));
  auto dialled = dialer.open_udp(udp_to("192.0.2.7"), "192.0.2.7", runtime_.executor());
  ASSERT_TRUE(dialled.has_value()) << dialled.error().message();
  EXPECT_EQ(dialled->lease.link(), b);
  EXPECT_EQ(dialled->lease.proto(), FlowProto::udp);
  // The socket's local address is b's link address.
  EXPECT_EQ(dialled->socket.local_endpoint().address(), local);
  EXPECT_EQ(b->open_flows[1].load(), 1u);
  EXPECT_EQ(a->open_flows[1].load(), 0u);
  EXPECT_EQ(a->new_flows.load(), 0u) << "a link whose socket failed counts nothing";
  // A failed UDP bind on a logs nothing, unlike the TCP bind failure, which is logged at debug.
  EXPECT_TRUE(logger.records().empty());

  // Neither link has an IPv6 address.
  auto v6 = dialer.open_udp(udp_to("2001:db8::7"), "2001:db8::7", runtime_.executor());
  EXPECT_FALSE(v6.has_value()) << "no link is ready for IPv6";
}

TEST_F(DialerTest, ALocalShortageEndsTheAttemptsAndIsToldOnce) {
  brindlemoor::testing::CaptureLogger logger;
  auto registry = std::make_shared<LinkRegistry>();
  add_link(*registry, loopback_link("a"));
  add_link(*registry, loopback_link("b"));
  Dialer dialer(std::make_shared<Router>(registry, plain_settings()));
  {
    // While this object lives every descriptor is taken, so each socket creation fails with
    // EMFILE.
    brindlemoor::testing::DescriptorsUsedUp used_up;
    // Two separate flows, each failing on the shortage, to check that the warning is not repeated.
    for (int flow = 0; flow < 2; ++flow) {
      auto udp = dialer.open_udp(udp_to("127.0.0.1"), "127.0.0.1", runtime_.executor());
      ASSERT_FALSE(udp.has_value());
      EXPECT_EQ(udp.error().os_code(), EMFILE);
    }
  }

  // Only warnings are counted; any debug or info records from the failures are ignored.
  int warnings = 0;
  for (const auto& r : logger.records()) {
    if (r.level != log::Level::warn) continue;
    ++warnings;
    EXPECT_EQ(r.target, "brindlemoor_lib::net::router");
    EXPECT_TRUE(r.message.starts_with("new connections fail: the program has run out of open files ("))
        << r.message;
  }
  EXPECT_EQ(warnings, 1) << "two flows failed within 10 s: one warning";
}

}  // namespace
}  // namespace brindlemoor::net
