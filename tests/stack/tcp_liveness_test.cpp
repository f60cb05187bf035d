// TCP connections under pressure: a full backlog of half-open connections answers new SYNs with cookies, and
// an application that vanished without a word is found by keepalive probes.

#include <gtest/gtest.h>

#include "support/stack_harness.h"
#include "support/stepped_clock.h"

namespace brindlemoor::stack::testing {
namespace {

using namespace std::chrono_literals;
namespace f = tcp_flags;

Endpoints from_port(std::uint16_t port) {
  return {v4(10, 77, 0, 1), v4(192, 0, 2, 9), port, 443};
}

// Sends a SYN and gives the SYN-ACK, or nothing when the stack did not answer.
std::optional<Seen> syn_ack(Harness& h, const Endpoints& e, std::uint32_t seq) {
  h.take_output();
  // MSS 1460 and window scale 7.
  h.segment(e, seq, 0, f::syn, {}, 65535, {2, 4, 0x05, 0xb4, 1, 3, 3, 7});
  while (auto seen = as_tcp(h.next_packet(300ms))) {
    if (seen->tcp().flags == (f::syn | f::ack) && seen->tcp().dst_port == e.client_port) return seen;
  }
  return std::nullopt;
}

// The next segment the stack sends to `e`, passing over the others' (SYN-ACKs sent again).
std::optional<Seen> next_to(Harness& h, const Endpoints& e) {
  while (auto seen = as_tcp(h.next_packet())) {
    if (seen->tcp().dst_port == e.client_port) return seen;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> syn(Harness& h, const Endpoints& e, std::uint32_t seq) {
  auto answer = syn_ack(h, e, seq);
  if (!answer) return std::nullopt;
  return answer->tcp().seq;
}

TEST(StackTcpLiveness, AFullBacklogOfHalfOpenConnectionsAnswersWithCookies) {
  StackConfig config;
  config.mtu = 1500;
  config.accept_backlog = 4;
  config.receive_window_scale = 4;
  Harness h(config);
  std::vector<std::uint32_t> isn;
  for (std::uint16_t port = 1; port <= 4; ++port) {
    auto answer = syn(h, from_port(port), 100);
    ASSERT_TRUE(answer) << port;
    isn.push_back(*answer);
  }
  // The backlog is full of connections that do not complete; a new SYN is still answered, without window
  // scaling (a cookie cannot carry it) and without anything kept for it.
  auto cookie = syn_ack(h, from_port(5), 5000);
  ASSERT_TRUE(cookie);
  const auto options = parse_tcp_options(cookie->tcp().options);
  EXPECT_EQ(options.mss, 1460);
  EXPECT_FALSE(options.window_scale);
  EXPECT_EQ(cookie->tcp().ack, 5001u);
  EXPECT_EQ(h.counts().tcp_connections, 4u);

  // An ACK that gives the wrong cookie back is refused; the right one opens the connection, data and all.
  h.take_output();
  h.segment(from_port(5), 5001, cookie->tcp().seq + 2, f::ack);
  auto refused = next_to(h, from_port(5));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->tcp().flags & f::rst, f::rst);
  h.segment(from_port(5), 5001, cookie->tcp().seq + 1, f::ack | f::psh, {'h', 'i'});
  auto accepted = h.accept();
  ASSERT_TRUE(accepted && std::holds_alternative<TcpStream>(*accepted));
  TcpStream stream = std::get<TcpStream>(std::move(*accepted));
  Bytes buffer(16);
  auto read = h.await<Result<std::size_t>>([&] { return stream.read(buffer); });
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ(**read, 2u);
  h.take_output();
  const Bytes reply{'o', 'k'};
  ASSERT_TRUE(h.await<Result<std::size_t>>([&] { return stream.write(reply); }));
  auto data = next_to(h, from_port(5));
  ASSERT_TRUE(data);
  EXPECT_EQ(data->tcp().seq, cookie->tcp().seq + 1);
  EXPECT_EQ(data->tcp().ack, 5003u);
  EXPECT_EQ(Bytes(data->tcp().payload.begin(), data->tcp().payload.end()), reply);

  // The half-open connections were not dropped to make room: they still complete.
  for (std::uint16_t port = 1; port <= 4; ++port) {
    h.segment(from_port(port), 101, isn[port - 1u] + 1, f::ack);
    accepted = h.accept();
    ASSERT_TRUE(accepted && std::holds_alternative<TcpStream>(*accepted)) << port;
  }
}

TEST(StackTcpLiveness, KeepaliveProbesASilentApplicationAndResetsOneThatIsGone) {
  // The keepalive defaults (60 s idle, then 3 probes 10 s apart), on a clock the test steps.
  StackConfig config;
  config.tcp_idle_timeout = std::chrono::minutes(30);
  auto clock = std::make_shared<SteppedClock>();
  Harness h(config, false, clock);
  const Endpoints e = from_port(7);
  auto isn = syn(h, e, 100);
  ASSERT_TRUE(isn);
  h.segment(e, 101, *isn + 1, f::ack);
  auto accepted = h.accept();
  ASSERT_TRUE(accepted && std::holds_alternative<TcpStream>(*accepted));
  TcpStream stream = std::get<TcpStream>(std::move(*accepted));

  // A probe after a minute of silence: an ACK one byte before what the application has acknowledged, with
  // no data.
  clock->advance(59s);
  EXPECT_TRUE(h.take_output().empty());
  clock->advance(1s);
  auto probe = as_tcp(h.next_packet());
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->tcp().flags, f::ack);
  EXPECT_EQ(probe->tcp().seq, *isn);
  EXPECT_EQ(probe->tcp().payload.size(), 0u);
  // A live application answers, and the connection stays.
  h.segment(e, 101, *isn + 1, f::ack);
  h.take_output();

  // Then it goes silent for good: a minute later three probes 10 s apart, then a reset, and the stream
  // learns it timed out.
  clock->advance(60s);
  int probes = 0;
  std::optional<Seen> last;
  for (int step = 0; step < 4 && !last; ++step) {
    if (step > 0) clock->advance(10s);
    for (auto& packet : h.take_output()) {
      auto p = as_tcp(std::move(packet));
      ASSERT_TRUE(p);
      if (p->tcp().flags & f::rst) {
        last = std::move(p);
      } else {
        ++probes;
      }
    }
  }
  EXPECT_EQ(probes, 3);
  ASSERT_TRUE(last);
  Bytes buffer(16);
  auto read = h.await<Result<std::size_t>>([&] { return stream.read(buffer); });
  ASSERT_TRUE(read);
  ASSERT_FALSE(read->has_value());
  EXPECT_EQ(read->error().kind(), ErrorKind::timed_out);
  EXPECT_EQ(h.counts().tcp_connections, 0u);
}

}  // namespace
}  // namespace brindlemoor::stack::testing
