/*
 * Tests bind_to_link and dial_tcp against loopback peers that accept, refuse or stay silent, with
 * each dial driven to completion on the fixture's runtime. Each link is built from a LinkSpec
 * through testing::info_of, so the address given in the spec is the one a dial binds from. The
 * cases check four things. A missing address family fails before any socket is made. A successful
 * dial binds the link address and sets no-delay. A refusal keeps its OS code while a timeout names
 * the link. A dial survives a dropped first SYN and completes once the peer answers.
 */
#include "net/dial.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <asio/co_spawn.hpp>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "rt/runtime.h"
#include "support/link_fixture.h"
#include "support/loopback_peers.h"
#include "support/run_to_end.h"

namespace brindlemoor::net {
namespace {

using namespace std::chrono_literals;
using brindlemoor::testing::AcceptingPeer;
using brindlemoor::testing::loopback_index;
using brindlemoor::testing::RefusingPeer;
using brindlemoor::testing::SilentPeer;
using testing::add_link;
using testing::LinkSpec;

// Every peer in this file listens on this address, so every dial here goes to IPv4 loopback.
const asio::ip::address local = asio::ip::make_address("127.0.0.1");

// A link on the loopback interface; "192.0.2.1" as its address makes every bind through it fail.
LinkSpec loopback_link(std::string id, std::string ipv4 = "127.0.0.1") {
  // Every link gets the loopback interface index; only the id and address vary between tests.
  return {.id = std::move(id), .ipv4 = std::move(ipv4), .if_index = loopback_index()};
}

class DialTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> operation) {
    // Drives the awaitable to completion on the runtime's executor and returns its result, so a
    // test body can read like blocking code.
    return brindlemoor::testing::run_to_end(runtime_.executor(), std::move(operation));
  }

  rt::Runtime runtime_{2, 1};
};

TEST_F(DialTest, LinkWithoutAnAddressOfTheFamilyMakesNoSocket) {
  // Each case gives the link one family's address and asks for the other, so bind_to_link must
  // fail with a message that names the link and the missing family.
  struct Case {
    std::optional<std::string> ipv4, ipv6;
    bool want_ipv6;
    const char* message;
  };
  const Case cases[] = {
      {"127.0.0.1", std::nullopt, true, "Wi-Fi has no IPv6 address"},
      {std::nullopt, "2001:db8::1", false, "Wi-Fi has no IPv4 address"},
  };
  for (const auto& c : cases) {
    auto info = testing::info_of({.id = "Wi-Fi", .ipv4 = c.ipv4, .ipv6 = c.ipv6});
    auto socket = bind_to_link(info, c.want_ipv6, sys::SocketType::stream);
    ASSERT_FALSE(socket.has_value());
    EXPECT_EQ(socket.error().kind(), ErrorKind::address_not_available);
    EXPECT_EQ(socket.error().message(), c.message);
  }
}

TEST_F(DialTest, ConnectsFromTheLinkAddressWithNoDelay) {
  AcceptingPeer peer(local);
  auto info = testing::info_of(loopback_link("lo", "127.0.0.1"));
  auto stream = run(dial_tcp(info, peer.endpoint(), 2s));
  ASSERT_TRUE(stream.has_value()) << stream.error().message();

  // Reads TCP_NODELAY back from the connected socket; dial_tcp is expected to have turned it on.
  asio::ip::tcp::no_delay no_delay;
  stream->get_option(no_delay);
  EXPECT_TRUE(no_delay.value());
  // The peer's view of the client endpoint must equal the stream's local endpoint, which shows the
  // connection was made from the link's own address.
  EXPECT_EQ(peer.accept_one(), stream->local_endpoint());
}

TEST_F(DialTest, ConnectFailuresKeepTheirKindAndTimeOutsNameTheLink) {
  RefusingPeer refusing(local);
  SilentPeer silent(local);
  auto info = testing::info_of(loopback_link("Ethernet 2"));

  // The refusal arrives well inside the 2 s limit, so the error must still carry the OS code
  // ECONNREFUSED rather than a generic kind.
  auto refused = run(dial_tcp(info, refusing.endpoint(), 2s));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::connection_refused);
  EXPECT_EQ(refused.error().os_code(), ECONNREFUSED);

  auto timed_out = run(dial_tcp(info, silent.endpoint(), 200ms));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind(), ErrorKind::timed_out);
  EXPECT_EQ(timed_out.error().message(),
            fmt::format("connecting to 127.0.0.1:{} through Ethernet 2 timed out", silent.endpoint().port()));
}

// Whether this namespace has a TCP socket still sending its SYN to `port` on the loopback address.
bool syn_sent_to(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  // Remote addresses in the table end in a colon and four uppercase hex digits of the port; for
  // example, port 8080 gives the suffix ":1F90".
  const std::string remote = fmt::format("0100007F:{:04X}", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state;
    // Only the first four whitespace-separated columns are read: slot, local address, remote
    // address and state.
    fields >> slot >> local_address >> remote_address >> state;
    if (remote_address == remote && state == "02") return true;
  }
  return false;
}

TEST_F(DialTest, AConnectLeftWaitingCompletesOnceThePeerAnswers) {
  SilentPeer late(local);
  auto info = testing::info_of(loopback_link("lo", "127.0.0.1"));
  // Once the first SYN was dropped, the accept queue gets room: the retransmitted SYN is answered, about a
  // second later, while the dial waits.
  std::thread answer([&] {
    // The watcher gives up after 5 s and answers anyway, so a SYN that is never seen in the table
    // cannot leave the test hanging.
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (!syn_sent_to(late.endpoint().port()) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(1ms);
    late.start_answering();
  });
  // The 10 s limit leaves room for the retransmitted SYN; a limit shorter than the retry delay
  // would end the dial with a timeout first.
  auto stream = run(dial_tcp(info, late.endpoint(), 10s));
  // Joined before any assertion, so the thread never outlives the peer it holds by reference, even
  // when an assertion returns early.
  answer.join();
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  EXPECT_TRUE(stream->is_open());
}

}  // namespace
}  // namespace brindlemoor::net
