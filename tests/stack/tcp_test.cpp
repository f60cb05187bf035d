#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include "rt/asio_tokens.h"
#include "rt/task.h"
#include "support/stack_harness.h"
#include "support/stepped_clock.h"

namespace brindlemoor::stack::testing {
namespace {

using namespace std::chrono_literals;
namespace f = tcp_flags;

const Endpoints v4_flow{v4(10, 77, 0, 1), v4(93, 184, 216, 34), 40000, 80};
const Endpoints v6_flow{v6_addr(1), v6_addr(2), 40001, 443};

bool seq_gt_for_test(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) > 0;
}

Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return b;
}

// One connection opened through the stack and accepted.
struct Conn {
  Harness& h;
  Endpoints e;
  std::uint32_t seq = 1000;  // the application's next sequence number
  std::uint32_t peer = 0;    // the stack's next sequence number
  TcpStream stream;

  Conn(Harness& harness, Endpoints endpoints, const Bytes& syn_options = {2, 4, 0x05, 0xb4},
       std::uint32_t isn = 1000)
      : h(harness), e(endpoints), seq(isn) {
    h.segment(e, seq, 0, f::syn, {}, 65535, syn_options);
    auto syn_ack = as_tcp(h.next_packet());
    EXPECT_TRUE(syn_ack);
    if (!syn_ack) return;
    EXPECT_EQ(syn_ack->tcp().flags, f::syn | f::ack);
    EXPECT_EQ(syn_ack->tcp().ack, seq + 1);
    ++seq;
    peer = syn_ack->tcp().seq + 1;
    h.segment(e, seq, peer, f::ack);
    auto item = h.accept();
    EXPECT_TRUE(item && std::holds_alternative<TcpStream>(*item));
    if (item) stream = std::get<TcpStream>(std::move(*item));
  }

  void send(const Bytes& data, std::uint8_t extra = 0) {
    h.segment(e, seq, peer, f::ack | extra, data);
    seq += static_cast<std::uint32_t>(data.size()) + ((extra & f::fin) ? 1 : 0);
  }

  // Reads whatever the stream gives next (bytes, or empty at the end), or an error.
  Result<Bytes> read(std::size_t max = 65536) {
    Bytes buffer(max);
    auto got = h.await<Result<std::size_t>>([&] { return stream.read(buffer); });
    if (!got) return fail(ErrorKind::timed_out, "no read result");
    if (!*got) return fail(got->error());
    buffer.resize(**got);
    return buffer;
  }

  std::optional<Result<std::size_t>> write(const Bytes& data, std::chrono::milliseconds wait = 1s) {
    return h.await<Result<std::size_t>>([&] { return stream.write(data); }, wait);
  }
};

TEST(StackTcp, HandshakeOffersMssAndWindowScaleAndYieldsTheStream) {
  StackConfig config;
  config.mtu = 1500;
  Harness h(config);
  std::vector<TcpStream> streams;
  for (const auto& e : {v4_flow, v6_flow}) {
    // MSS 1400, window scale 7.
    h.segment(e, 5000, 0, f::syn, {}, 65535, {2, 4, 0x05, 0x78, 1, 3, 3, 7});
    auto syn_ack = as_tcp(h.next_packet());
    ASSERT_TRUE(syn_ack);
    EXPECT_EQ(syn_ack->tcp().flags, f::syn | f::ack);
    EXPECT_EQ(syn_ack->tcp().ack, 5001u);
    EXPECT_EQ(syn_ack->tcp().src_port, e.destination_port);
    auto options = parse_tcp_options(syn_ack->tcp().options);
    EXPECT_EQ(options.mss, 1500 - (e.client.is_v6() ? 60 : 40));
    EXPECT_EQ(options.window_scale, 0);
    EXPECT_TRUE(transport_checksum_ok(syn_ack->view.version, syn_ack->view.src, syn_ack->view.dst, proto_tcp,
                                      syn_ack->view.payload));
    EXPECT_FALSE(h.accept(50ms)) << "no stream before the handshake completes";

    h.segment(e, 5001, syn_ack->tcp().seq + 1, f::ack);
    auto item = h.accept();
    ASSERT_TRUE(item);
    auto* stream = std::get_if<TcpStream>(&*item);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->client().address(), e.client.to_asio());
    EXPECT_EQ(stream->client().port(), e.client_port);
    EXPECT_EQ(stream->destination().address(), e.destination.to_asio());
    EXPECT_EQ(stream->destination().port(), e.destination_port);
    streams.push_back(std::move(*stream));
  }
}

TEST(StackTcp, WindowsAreScaledOnlyWhenConfiguredAndOffered) {
  StackConfig config;
  config.tcp_receive_buffer = 262144;
  config.receive_window_scale = 3;
  Harness h(config);
  struct Case {
    Endpoints e;
    Bytes syn_options;
    std::optional<std::uint8_t> want_scale;
    std::uint32_t want_field;  // window field after 1000 bytes arrived unread
  };
  Endpoints other = v4_flow;
  other.client_port = 40200;
  const Case cases[] = {
      {v4_flow, {1, 3, 3, 7}, 3, (262144 - 1000) >> 3},
      {other, {}, std::nullopt, 65535},  // the application does not scale: neither do we
  };
  std::vector<TcpStream> streams;
  for (const auto& c : cases) {
    h.segment(c.e, 100, 0, f::syn, {}, 65535, c.syn_options);
    auto syn_ack = as_tcp(h.next_packet());
    ASSERT_TRUE(syn_ack);
    EXPECT_EQ(parse_tcp_options(syn_ack->tcp().options).window_scale, c.want_scale);
    EXPECT_EQ(syn_ack->tcp().window, 65535) << "a SYN's window is never scaled";
    std::uint32_t peer = syn_ack->tcp().seq + 1;
    h.segment(c.e, 101, peer, f::ack);
    // Two segments: acknowledged at once, not held back for an answer.
    h.segment(c.e, 101, peer, f::ack, pattern(500));
    h.segment(c.e, 601, peer, f::ack | f::psh, pattern(500));
    auto out = h.take_output();
    ASSERT_FALSE(out.empty());
    auto ack = as_tcp(std::move(out.back()));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->tcp().ack, 1101u);
    EXPECT_EQ(ack->tcp().window, c.want_field);
    auto item = h.accept();
    ASSERT_TRUE(item);
    streams.push_back(std::get<TcpStream>(std::move(*item)));
  }
}

// The kinds of the options a segment carries, padding left out.
std::vector<std::uint8_t> option_kinds(std::span<const std::uint8_t> options) {
  std::vector<std::uint8_t> kinds;
  for (std::size_t i = 0; i < options.size();) {
    const std::uint8_t kind = options[i];
    if (kind == 0) break;  // end of the list
    if (kind == 1) {       // no-operation
      ++i;
      continue;
    }
    kinds.push_back(kind);
    if (i + 1 >= options.size() || options[i + 1] < 2) break;
    i += options[i + 1];
  }
  return kinds;
}

TEST(StackTcp, ASynsOptionsDecideTheSynAckAndTheSegmentSizeAliveOrByCookie) {
  // Our SYN-ACK carries our MSS, and our window shift only when the SYN offered scaling and the connection
  // can keep it (a cookie cannot); selective acknowledgements and timestamps are never taken up. Our data
  // then comes in segments of the smaller MSS, where a SYN without the option announces 536 bytes over IPv4
  // and 1220 over IPv6. With an MTU of 1500 ours is 1460 over IPv4 and 1440 over IPv6.
  const Bytes mss_1460{2, 4, 0x05, 0xb4};
  const Bytes mss_1300{2, 4, 0x05, 0x14};
  const Bytes scale_7{1, 3, 3, 7};
  const Bytes sack_permitted{1, 1, 4, 2};
  const Bytes timestamps{1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0};
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  struct Case {
    const char* what;
    Bytes syn_options;
    bool offers_scaling;
    std::uint16_t want_mss_v4;
    std::uint16_t want_mss_v6;
  };
  const Case cases[] = {
      {"no options", {}, false, 536, 1220},
      {"a smaller MSS", mss_1300, false, 1300, 1300},
      {"MSS and window scale", join({mss_1460, scale_7}), true, 1460, 1440},
      {"all four", join({mss_1460, sack_permitted, timestamps, scale_7}), true, 1460, 1440},
      {"SACK-permitted and timestamps", join({sack_permitted, timestamps}), false, 536, 1220},
      {"window scale alone", scale_7, true, 536, 1220},
  };
  const Bytes data = pattern(3000);
  for (const bool by_cookie : {false, true}) {
    SCOPED_TRACE(by_cookie ? "answered with a cookie" : "kept half-open");
    StackConfig config;
    config.mtu = 1500;
    config.receive_window_scale = 2;
    // A backlog of one that a connection which never completes fills: every later SYN gets a cookie.
    if (by_cookie) config.accept_backlog = 1;
    Harness h(config);
    Endpoints filler = v4_flow;
    filler.client_port = 39999;
    if (by_cookie) {
      h.segment(filler, 1, 0, f::syn);
      ASSERT_TRUE(as_tcp(h.next_packet()));
    }
    // The next segment to `e`, passing over the filler's SYN-ACKs sent again.
    auto next_to = [&h](const Endpoints& e) -> std::optional<Seen> {
      while (auto seen = as_tcp(h.next_packet())) {
        if (seen->tcp().dst_port == e.client_port) return seen;
      }
      return std::nullopt;
    };
    std::uint16_t port = 41000;
    std::vector<TcpStream> streams;
    for (const auto& c : cases) {
      for (Endpoints e : {v4_flow, v6_flow}) {
        e.client_port = port++;
        SCOPED_TRACE(std::string(c.what) + (e.client.is_v6() ? " over IPv6" : " over IPv4"));
        h.segment(e, 7000, 0, f::syn, {}, 65535, c.syn_options);
        auto syn_ack = next_to(e);
        ASSERT_TRUE(syn_ack);
        ASSERT_EQ(syn_ack->tcp().flags, f::syn | f::ack);
        const bool scales = c.offers_scaling && !by_cookie;
        const std::vector<std::uint8_t> want_kinds =
            scales ? std::vector<std::uint8_t>{2, 3} : std::vector<std::uint8_t>{2};
        EXPECT_EQ(option_kinds(syn_ack->tcp().options), want_kinds);
        const auto options = parse_tcp_options(syn_ack->tcp().options);
        EXPECT_EQ(options.mss, e.client.is_v6() ? 1440 : 1460);
        EXPECT_EQ(options.window_scale, scales ? std::optional<std::uint8_t>(2) : std::nullopt);

        h.segment(e, 7001, syn_ack->tcp().seq + 1, f::ack);
        auto item = h.accept();
        ASSERT_TRUE(item && std::holds_alternative<TcpStream>(*item));
        streams.push_back(std::get<TcpStream>(std::move(*item)));
        auto& stream = streams.back();
        ASSERT_TRUE(h.await<Result<std::size_t>>([&] { return stream.write(data); }));
        auto first = next_to(e);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->tcp().payload.size(), e.client.is_v6() ? c.want_mss_v6 : c.want_mss_v4);
      }
    }
  }
}

TEST(StackTcp, SegmentsOfUnknownConnectionsAreReset) {
  Harness h;
  struct Case {
    const char* name;
    std::uint8_t flags;
    Bytes payload;
    std::uint8_t want_flags;
    std::uint32_t want_seq;
    std::uint32_t want_ack;
  };
  const Case cases[] = {
      {"ACK", f::ack, {}, f::rst, 777, 0},
      {"data with ACK", f::ack | f::psh, {1, 2, 3}, f::rst, 777, 0},
      {"FIN without ACK", f::fin, {}, f::rst | f::ack, 0, 501},
      {"data without ACK", 0, {1, 2, 3}, f::rst | f::ack, 0, 503},
  };
  for (const auto& c : cases) {
    h.segment(v4_flow, 500, 777, c.flags, c.payload);
    auto rst = as_tcp(h.next_packet(200ms));
    ASSERT_TRUE(rst) << c.name;
    EXPECT_EQ(rst->tcp().flags, c.want_flags) << c.name;
    EXPECT_EQ(rst->tcp().seq, c.want_seq) << c.name;
    if (c.want_flags & f::ack) {
      EXPECT_EQ(rst->tcp().ack, c.want_ack) << c.name;
    }
  }
  h.segment(v4_flow, 500, 777, f::rst);
  EXPECT_TRUE(h.take_output().empty()) << "a reset is never answered";
  EXPECT_EQ(h.counts().tcp_connections, 0u);
}

TEST(StackTcp, BadAckInSynReceivedIsResetAndTheHandshakeCanStillComplete) {
  Harness h;
  h.segment(v4_flow, 900, 0, f::syn, {}, 65535, {2, 4, 0x05, 0xb4});
  auto syn_ack = as_tcp(h.next_packet());
  ASSERT_TRUE(syn_ack);
  const std::uint32_t iss = syn_ack->tcp().seq;
  h.segment(v4_flow, 901, iss + 77, f::ack);  // acknowledges bytes never sent
  auto rst = as_tcp(h.next_packet(200ms));
  ASSERT_TRUE(rst) << "the reset for a bad acknowledgement goes out";
  EXPECT_EQ(rst->tcp().flags, f::rst);
  EXPECT_EQ(rst->tcp().seq, iss + 77);
  EXPECT_EQ(rst->tcp().src_port, v4_flow.destination_port);
  EXPECT_TRUE(
      transport_checksum_ok(rst->view.version, rst->view.src, rst->view.dst, proto_tcp, rst->view.payload));
  h.segment(v4_flow, 901, iss + 1, f::ack);
  EXPECT_TRUE(h.accept()) << "the half-open connection survives the bad segment";
}

// b and d arrive before a, from a connection whose first sequence number is `isn`.
void out_of_order_in_order(std::uint32_t isn) {
  Harness h;
  Conn c(h, v4_flow, {2, 4, 0x05, 0xb4}, isn);
  Bytes a = pattern(100, 1), b = pattern(100, 2), d = pattern(100, 3);
  // b and d arrive before a: each is answered at once with the ACK of what is missing.
  h.segment(c.e, c.seq + 100, c.peer, f::ack, b);
  auto dup = as_tcp(h.next_packet());
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->tcp().ack, c.seq);
  EXPECT_EQ(dup->tcp().window, 16384) << "bytes held out of order leave the window's right edge where it was";
  h.segment(c.e, c.seq + 200, c.peer, f::ack, d);
  h.take_output();
  h.segment(c.e, c.seq, c.peer, f::ack, a);
  auto ack = as_tcp(h.next_packet());
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->tcp().ack, c.seq + 300);
  c.seq += 300;

  Bytes got;
  while (got.size() < 300) {
    auto r = c.read();
    ASSERT_TRUE(r);
    got.insert(got.end(), r->begin(), r->end());
  }
  Bytes want = a;
  want.insert(want.end(), b.begin(), b.end());
  want.insert(want.end(), d.begin(), d.end());
  EXPECT_EQ(got, want);
}

TEST(StackTcp, OutOfOrderSegmentsAreHeldAndDeliveredInOrder) {
  // Also where the sequence numbers wrap between the held segments: b ends at 2^32, d starts at 0.
  for (std::uint32_t isn : {1000u, 0xffff'ff37u}) {
    SCOPED_TRACE(isn);
    out_of_order_in_order(isn);
  }
}

TEST(StackTcp, ReceiveWindowClosesWhileTheStreamIsNotReadAndReopens) {
  StackConfig config;
  config.tcp_receive_buffer = 4096;
  Harness h(config);
  Conn c(h, v4_flow);
  // 4096 bytes fill the buffer: the window goes to 0 and a byte more is not taken.
  for (int i = 0; i < 4; ++i) c.send(pattern(1024, static_cast<std::uint8_t>(i)), f::psh);
  auto out = h.take_output();
  ASSERT_FALSE(out.empty());
  auto last = as_tcp(out.back());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->tcp().ack, c.seq);
  EXPECT_EQ(last->tcp().window, 0);
  h.segment(c.e, c.seq, c.peer, f::ack | f::psh, {42});
  auto refused = as_tcp(h.next_packet());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->tcp().ack, c.seq) << "a byte beyond a closed window is not taken";

  // Reading reopens the window with an update.
  auto r = c.read(4096);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 4096u);
  auto update = as_tcp(h.next_packet());
  ASSERT_TRUE(update);
  EXPECT_EQ(update->tcp().window, 4096);
  EXPECT_EQ(h.counts().buffered_bytes, 0u);
}

TEST(StackTcp, HeldOutOfOrderBytesNeverMoveTheWindowsRightEdgeLeft) {
  StackConfig config;
  config.tcp_receive_buffer = 4096;
  Harness h(config);
  Conn c(h, v4_flow);
  const std::uint32_t edge = c.seq + 4096;  // offered on the SYN-ACK
  const Bytes a = pattern(1024, 1), b = pattern(1024, 2), d = pattern(2048, 3);
  // b and d come ahead of a gap and are held; each answer still offers the same right edge.
  for (auto [offset, bytes] : {std::pair{1024u, &b}, std::pair{2048u, &d}}) {
    h.segment(c.e, c.seq + offset, c.peer, f::ack, *bytes);
    auto ack = as_tcp(h.next_packet());
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->tcp().ack, c.seq);
    EXPECT_EQ(ack->tcp().ack + ack->tcp().window, edge) << "after " << offset << " held out of order";
  }
  // a fills the gap: the whole buffer is in order and the window is closed exactly at that edge.
  h.segment(c.e, c.seq, c.peer, f::ack, a);
  auto ack = as_tcp(h.next_packet());
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->tcp().ack, edge);
  EXPECT_EQ(ack->tcp().window, 0);
  c.seq = edge;
  Bytes got;
  while (got.size() < 4096) {
    auto r = c.read();
    ASSERT_TRUE(r);
    got.insert(got.end(), r->begin(), r->end());
  }
  Bytes want = a;
  want.insert(want.end(), b.begin(), b.end());
  want.insert(want.end(), d.begin(), d.end());
  EXPECT_EQ(got, want);
}

TEST(StackTcp, AFinJustPastAFullWindowIsNotTaken) {
  StackConfig config;
  config.tcp_receive_buffer = 4096;
  Harness h(config);
  Conn c(h, v4_flow);
  // The bytes fill the window to its edge; the FIN on the same segment lies past it.
  h.segment(c.e, c.seq, c.peer, f::ack | f::psh | f::fin, pattern(4096));
  auto ack = as_tcp(h.next_packet());
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->tcp().ack, c.seq + 4096) << "the bytes are taken, the FIN is not";
  EXPECT_EQ(ack->tcp().window, 0);
  c.seq += 4096;
  auto r = c.read(8192);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, pattern(4096));
  Bytes buffer(16);
  EXPECT_FALSE(h.await<Result<std::size_t>>([&] { return c.stream.read(buffer); }, 100ms))
      << "no end of stream: the FIN was never taken";
  // Sent again into the reopened window, it is.
  h.take_output();
  h.segment(c.e, c.seq, c.peer, f::ack | f::fin);
  ack = as_tcp(h.next_packet());
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->tcp().ack, c.seq + 1);
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty()) << "end of stream";
}

// The application's bytes are acknowledged at once when two segments (or one holding two full-sized ones)
// came; a smaller request waits for its answer to carry the acknowledgement, and only a short while for that.
TEST(StackTcp, AcknowledgementsWaitOnlyForASmallRequestsAnswer) {
  struct Case {
    const char* name;
    std::vector<std::size_t> segments;  // payload sizes, one burst each (MSS 1460)
    bool acked_at_once;
  };
  const Case cases[] = {
      {"one small segment", {5}, false},
      {"one full-sized segment", {1460}, false},
      {"two small segments", {5, 5}, true},
      {"one segment of two full-sized ones", {2920}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<SteppedClock>();
    Harness h({}, false, clock);
    Conn conn(h, v4_flow);
    for (std::size_t size : c.segments) conn.send(pattern(size));
    auto out = h.take_output();
    if (!c.acked_at_once) {
      EXPECT_TRUE(out.empty()) << out.size() << " packets sent at once";
      clock->advance(40ms);
      out = h.take_output();
    }
    ASSERT_EQ(out.size(), 1u);
    auto ack = as_tcp(std::move(out.front()));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->tcp().flags, f::ack);
    EXPECT_EQ(ack->tcp().ack, conn.seq);
  }
}

// A request and the end of the application's stream are acknowledged by what answers them: the answer's bytes
// and the stream's own FIN, with no bare ACK before either.
TEST(StackTcp, TheAnswerAndTheClosingFinCarryTheAcknowledgements) {
  auto clock = std::make_shared<SteppedClock>();
  Harness h({}, false, clock);
  Conn c(h, v4_flow);
  c.send({'G', 'E', 'T'});
  EXPECT_TRUE(h.take_output().empty());
  auto request = c.read();
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, (Bytes{'G', 'E', 'T'}));
  auto written = c.write({'o', 'k'});
  ASSERT_TRUE(written && *written);
  auto out = h.take_output();
  ASSERT_EQ(out.size(), 1u);
  auto answer = as_tcp(std::move(out.front()));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->tcp().payload.size(), 2u);
  EXPECT_EQ(answer->tcp().ack, c.seq) << "the answer acknowledges the request";

  c.peer += 2;
  c.send({}, f::fin);
  EXPECT_TRUE(h.take_output().empty());
  auto end = c.read();
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->empty());
  auto shut = h.await<Result<void>>([&] { return c.stream.shutdown(); });
  ASSERT_TRUE(shut && *shut);
  out = h.take_output();
  ASSERT_EQ(out.size(), 1u);
  auto fin = as_tcp(std::move(out.front()));
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->tcp().flags, f::fin | f::ack);
  EXPECT_EQ(fin->tcp().ack, c.seq) << "our FIN acknowledges theirs";
}

// A connection's send queue drains after every acknowledgement in a transfer: its buffers are kept for the
// next burst, and go back to the heap only once the stack stayed without queued bytes for a second.
TEST(StackTcp, BuffersOfADrainedQueueAreKeptForTheNextBurstAndGoOnceIdle) {
  StackConfig config;
  config.tcp_send_limit = 65536;
  auto clock = std::make_shared<SteppedClock>();
  Harness h(config, false, clock);
  Conn c(h, v4_flow);
  // Writes bytes and acknowledges what the stack sends until all of them came.
  auto burst = [&] {
    auto written = c.write(pattern(40000));
    ASSERT_TRUE(written && *written && **written == 40000u);
    const std::uint32_t end = c.peer + 40000u;
    for (int round = 0; round < 10 && c.peer != end; ++round) {
      for (auto& packet : h.take_output()) {
        auto seen = as_tcp(std::move(packet));
        ASSERT_TRUE(seen);
        const std::uint32_t after = seen->tcp().seq + static_cast<std::uint32_t>(seen->tcp().payload.size());
        if (seq_gt_for_test(after, c.peer)) c.peer = after;
      }
      h.segment(c.e, c.seq, c.peer, f::ack);
    }
    EXPECT_EQ(c.peer, end);
  };
  burst();
  EXPECT_EQ(h.counts().buffered_bytes, 0u);
  EXPECT_GT(h.counts().pooled_bytes, 0u) << "kept for the next burst";
  clock->advance(600ms);
  h.poll();
  burst();
  clock->advance(600ms);
  h.poll();
  EXPECT_GT(h.counts().pooled_bytes, 0u) << "idle for 600 ms only since the second burst";
  clock->advance(400ms);
  h.poll();
  EXPECT_EQ(h.counts().pooled_bytes, 0u);
}

// A filler writes bytes from its source straight into the send queue: it gets the room up to the send limit,
// what it wrote goes out in order, a full queue makes it wait for room, and a source with nothing now or at
// its end completes the write with would_block or eof, queueing nothing.
TEST(StackTcp, AFillerWritesStraightIntoTheSendQueue) {
  StackConfig config;
  config.tcp_send_limit = 40000;
  Harness h(config);
  Conn c(h, v4_flow);
  const Bytes data = pattern(70000);
  std::size_t at = 0;
  std::size_t room_seen = 0;
  int calls = 0;
  std::error_code source_state;  // reported instead of bytes when set
  auto fill = [&](SendRoom room) -> Filled {
    ++calls;
    room_seen = 0;
    for (const auto& piece : room) room_seen += piece.size();
    if (source_state) return {.error = source_state};
    std::size_t n = 0;
    for (const auto& piece : room) {
      const std::size_t k = std::min(piece.size(), data.size() - at);
      std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), k, piece.begin());
      at += k;
      n += k;
    }
    return {.bytes = n};
  };
  using Outcome = std::tuple<std::error_code, std::size_t>;
  auto write_from = [&](std::chrono::milliseconds wait = 1s) {
    return h.await<Outcome>(
        [&] {
          return c.stream.async_write_from(FillRef(fill), asio::experimental::as_tuple(asio::use_awaitable));
        },
        wait);
  };
  // Starts a write that may have to wait for room; its outcome lands in `into`.
  auto start_write_from = [&](std::optional<Outcome>& into) {
    asio::co_spawn(
        h.io,
        [&]() -> asio::awaitable<void> {
          into = co_await c.stream.async_write_from(FillRef(fill),
                                                    asio::experimental::as_tuple(asio::use_awaitable));
        },
        asio::detached);
  };
  // Takes what the stack sent, acknowledges it, and returns its payload.
  auto take_and_ack = [&] {
    Bytes got;
    for (auto& packet : h.take_output()) {
      auto seen = as_tcp(std::move(packet));
      if (!seen) continue;
      got.insert(got.end(), seen->tcp().payload.begin(), seen->tcp().payload.end());
    }
    c.peer += static_cast<std::uint32_t>(got.size());
    h.segment(c.e, c.seq, c.peer, f::ack);
    return got;
  };

  auto first = write_from();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, Outcome({}, 40000u)) << "the room is the whole send limit";
  EXPECT_EQ(room_seen, 40000u);
  // The queue is full: the next write waits without calling the filler until room opens.
  std::optional<Outcome> second;
  start_write_from(second);
  h.poll();
  EXPECT_EQ(calls, 1);
  Bytes received;
  for (int round = 0; round < 20 && !second; ++round) {
    const Bytes got = take_and_ack();
    received.insert(received.end(), got.begin(), got.end());
    h.poll();
  }
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<0>(*second), std::error_code{});
  EXPECT_EQ(std::get<1>(*second), room_seen) << "the room that opened, filled";
  EXPECT_LT(room_seen, 40000u);
  // The rest: one write at a time, each waiting for room as the application acknowledges.
  std::optional<Outcome> pending;
  bool writing = false;
  for (int round = 0; round < 60 && received.size() < data.size(); ++round) {
    if (!writing && at < data.size()) {
      writing = true;
      start_write_from(pending);
    }
    const Bytes got = take_and_ack();
    received.insert(received.end(), got.begin(), got.end());
    h.poll();
    if (pending) {
      EXPECT_EQ(std::get<0>(*pending), std::error_code{});
      pending.reset();
      writing = false;
    }
  }
  EXPECT_EQ(received, data);

  source_state = asio::error::would_block;
  EXPECT_EQ(write_from(), Outcome(asio::error::would_block, 0u));
  source_state = {};
  EXPECT_EQ(write_from(), Outcome(asio::error::eof, 0u)) << "a source that gives nothing has ended";
  EXPECT_EQ(h.counts().buffered_bytes, 0u) << "nothing queued by the fills that wrote nothing";
}

TEST(StackTcp, WritesFollowTheApplicationsWindowAndTheSendLimit) {
  StackConfig config;
  config.tcp_send_limit = 8192;
  config.mtu = 1500;
  Harness h(config);
  Conn c(h, v4_flow);  // MSS 1460
  // The application's window is 3000 bytes: two segments (1460 + 1460) and then a wait.
  h.segment(c.e, c.seq, c.peer, f::ack, {}, 3000);
  auto written = c.write(pattern(20000));
  ASSERT_TRUE(written && *written);
  EXPECT_EQ(**written, 8192u) << "a write takes what fits under the send limit";
  auto out = h.take_output();
  std::size_t bytes = 0;
  for (auto& p : out) {
    auto s = as_tcp(std::move(p));
    ASSERT_TRUE(s);
    EXPECT_LE(s->tcp().payload.size(), 1460u);
    bytes += s->tcp().payload.size();
  }
  EXPECT_LE(bytes, 3000u);
  EXPECT_GE(bytes, 2920u);

  // A further write waits while 8192 bytes are unacknowledged.
  std::optional<Result<std::size_t>> second;
  Bytes more = pattern(100);
  asio::co_spawn(
      h.io, [&]() -> asio::awaitable<void> { second = co_await c.stream.write(more); }, asio::detached);
  h.run_until([&] { return second.has_value(); }, 100ms);
  EXPECT_FALSE(second) << "back-pressure: the write waits for acknowledgements";

  // Acknowledging everything sent so far with a big window lets the rest flow and the write complete.
  std::uint32_t received = 0;
  for (int round = 0; round < 20 && !second; ++round) {
    h.segment(c.e, c.seq, c.peer + received + static_cast<std::uint32_t>(bytes), f::ack, {}, 65535);
    received += static_cast<std::uint32_t>(bytes);
    bytes = 0;
    for (auto& p : h.take_output()) {
      auto s = as_tcp(std::move(p));
      if (s) bytes += s->tcp().payload.size();
    }
    h.run_until([&] { return second.has_value(); }, 20ms);
  }
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, 100u);
}

// Every segment ends at or before the right edge the application offered last (acknowledgement + window).
void expect_within_window(std::vector<Bytes> packets, std::uint32_t right_edge, const char* when) {
  for (auto& p : packets) {
    auto s = as_tcp(std::move(p));
    ASSERT_TRUE(s) << when;
    std::uint32_t end = s->tcp().seq + static_cast<std::uint32_t>(s->tcp().payload.size());
    EXPECT_FALSE(seq_gt_for_test(end, right_edge))
        << when << ": a segment ends " << end - right_edge << " bytes past the window";
  }
}

TEST(StackTcp, AnAckThatShrinksTheWindowIsHonouredBeforeTheWriterRefills) {
  StackConfig config;
  config.mtu = 1500;
  config.tcp_send_limit = 4000;
  Harness h(config);
  Conn c(h, v4_flow);  // MSS 1460
  h.segment(c.e, c.seq, c.peer, f::ack, {}, 3000);
  // A writer that always has more: after the first write fills the send limit, the next one waits for room,
  // so the acknowledgement below wakes it.
  bool done = false;
  Bytes data = pattern(60000);
  asio::co_spawn(
      h.io,
      [&]() -> asio::awaitable<void> {
        std::size_t at = 0;
        while (at < data.size()) {
          auto n = co_await c.stream.write(std::span(data).subspan(at));
          if (!n) break;
          at += *n;
        }
        done = true;
      },
      asio::detached);
  h.run_until([] { return false; }, 20ms);
  expect_within_window(h.take_output(), c.peer + 3000, "first window");
  // The application takes 2920 bytes but its buffer is still nearly full: the window drops to 1000.
  h.segment(c.e, c.seq, c.peer + 2920, f::ack, {}, 1000);
  h.run_until([] { return false; }, 20ms);
  auto out = h.take_output();
  EXPECT_FALSE(out.empty()) << "the window has room for 1000 more bytes";
  expect_within_window(std::move(out), c.peer + 2920 + 1000, "after the shrinking acknowledgement");
  c.stream.close();
  h.run_until([&] { return done; }, 200ms);
}

// What a device that offloads does to the checksum: sums from the transport header on and stores the result.
Bytes complete_checksum(Bytes packet, const Offload& o) {
  std::size_t field = std::size_t{o.checksum_start} + o.checksum_offset;
  std::uint16_t check = checksum_finish(checksum_add(0, std::span(packet).subspan(o.checksum_start)));
  packet[field] = static_cast<std::uint8_t>(check >> 8);
  packet[field + 1] = static_cast<std::uint8_t>(check);
  return packet;
}

TEST(StackTcp, ADeviceThatOffloadsGetsLargeSegmentsAndSlowStartCountsBytes) {
  StackConfig config;
  config.mtu = 1500;
  config.tcp_send_limit = 262144;
  for (const auto& e : {v4_flow, v6_flow}) {
    Harness h(config, /*offloads=*/true);
    const Bytes mss_option = e.client.is_v6() ? Bytes{2, 4, 0x05, 0xa0} : Bytes{2, 4, 0x05, 0xb4};
    Conn c(h, e, mss_option);
    const std::size_t mss = e.client.is_v6() ? 1440 : 1460;
    const std::uint16_t ip_len = e.client.is_v6() ? 40 : 20;
    Bytes data = pattern(150000);
    std::optional<Result<std::size_t>> written;
    asio::co_spawn(
        h.io, [&]() -> asio::awaitable<void> { written = co_await c.stream.write(data); }, asio::detached);
    h.run_until([&] { return written.has_value(); }, 200ms);
    ASSERT_TRUE(written && *written);

    Bytes received;
    std::vector<std::size_t> flights;
    for (int round = 0; round < 3; ++round) {
      auto out = h.take_output();
      ASSERT_EQ(out.size(), h.last_offloads.size());
      std::size_t flight = 0;
      for (std::size_t i = 0; i < out.size(); ++i) {
        const Offload& o = h.last_offloads[i];
        EXPECT_EQ(o.checksum_start, ip_len);
        EXPECT_EQ(o.checksum_offset, 16);
        EXPECT_EQ(o.ipv6, e.client.is_v6());
        auto s = as_tcp(complete_checksum(std::move(out[i]), o));
        ASSERT_TRUE(s);
        EXPECT_TRUE(
            transport_checksum_ok(s->view.version, s->view.src, s->view.dst, proto_tcp, s->view.payload))
            << "the device's sum completes the checksum";
        std::size_t n = s->tcp().payload.size();
        if (n > mss) {
          EXPECT_EQ(o.segment_size, mss);
          EXPECT_EQ(o.header_len, ip_len + 20);
          EXPECT_EQ(n % mss, 0u) << "a large packet carries whole segments";
        } else {
          EXPECT_EQ(o.segment_size, 0);
        }
        received.insert(received.end(), s->tcp().payload.begin(), s->tcp().payload.end());
        flight += n;
      }
      flights.push_back(flight);
      h.segment(c.e, c.seq, c.peer + static_cast<std::uint32_t>(received.size()), f::ack, {}, 65535);
    }
    // The initial window of ten segments, then doubled by each acknowledgement of a whole flight, up to the
    // application's window.
    EXPECT_EQ(flights[0], 10 * mss);
    EXPECT_EQ(flights[1], 20 * mss);
    EXPECT_EQ(flights[2], 40 * mss);
    EXPECT_TRUE(std::equal(received.begin(), received.end(), data.begin()));
  }
}

TEST(StackTcp, ClosedWindowIsProbedAndUnackedDataRetransmitted) {
  auto clock = std::make_shared<SteppedClock>();
  Harness h({}, false, clock);
  Conn c(h, v4_flow);
  h.segment(c.e, c.seq, c.peer, f::ack, {}, 0);  // window closed
  auto written = c.write(pattern(10));
  ASSERT_TRUE(written && *written);
  EXPECT_TRUE(h.take_output().empty());
  // The persist timer sends one byte into the closed window after the retransmission time-out (1 s).
  clock->advance(999ms);
  EXPECT_TRUE(h.take_output().empty());
  clock->advance(1ms);
  auto probe = as_tcp(h.next_packet());
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->tcp().seq, c.peer);
  EXPECT_EQ(probe->tcp().payload.size(), 1u);
  // The window opens: the rest goes out; without an ACK it is sent again from the first unacknowledged byte
  // once the time-out runs out. Probes answered by a closed window are no losses: the time-out is not backed
  // off by them.
  h.segment(c.e, c.seq, c.peer, f::ack, {}, 65535);
  h.take_output();
  clock->advance(999ms);
  EXPECT_TRUE(h.take_output().empty());
  clock->advance(1ms);
  auto again = as_tcp(h.next_packet());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->tcp().seq, c.peer);
  EXPECT_EQ(again->tcp().payload.size(), 10u);
}

// The data segments among the packets the stack wrote, as (sequence number, length).
std::vector<std::pair<std::uint32_t, std::size_t>> data_segments(std::vector<Bytes> packets) {
  std::vector<std::pair<std::uint32_t, std::size_t>> out;
  for (auto& p : packets) {
    auto s = as_tcp(std::move(p));
    if (s && !s->tcp().payload.empty()) out.emplace_back(s->tcp().seq, s->tcp().payload.size());
  }
  return out;
}

TEST(StackTcp, AClosedWindowIsProbedForAsLongAsTheApplicationAnswers) {
  StackConfig config;
  config.mtu = 1500;
  config.tcp_idle_timeout = std::chrono::hours(3);  // longer than the pause
  auto clock = std::make_shared<SteppedClock>();
  Harness h(config, false, clock);
  Conn c(h, v4_flow);  // MSS 1460
  h.segment(c.e, c.seq, c.peer, f::ack, {}, 4000);
  const Bytes data = pattern(10000);
  auto written = c.write(data);
  ASSERT_TRUE(written && *written);
  ASSERT_EQ(**written, data.size());
  ASSERT_EQ(data_segments(h.take_output()).size(), 2u);
  // The reader takes the two segments and then pauses for an hour: its buffer is full. Its kernel answers
  // every probe, and the connection stays, probed once a minute once the back-off reached its top.
  h.segment(c.e, c.seq, c.peer + 2920, f::ack, {}, 0);
  c.peer += 2920;
  std::vector<std::chrono::steady_clock::duration> gaps;
  auto last = clock->now();
  for (auto paused = 0s; paused < 1h; paused += 1s) {
    clock->advance(1s);
    for (auto& packet : h.take_output()) {
      auto probe = as_tcp(std::move(packet));
      ASSERT_TRUE(probe);
      ASSERT_EQ(probe->tcp().flags & f::rst, 0) << "reset after " << paused.count() << " s of pause";
      EXPECT_EQ(probe->tcp().seq, c.peer);
      EXPECT_EQ(probe->tcp().payload.size(), 1u) << "a probe carries the next byte";
      gaps.push_back(clock->now() - last);
      last = clock->now();
      h.segment(c.e, c.seq, c.peer, f::ack, {}, 0);
    }
  }
  ASSERT_GE(gaps.size(), 60u);
  EXPECT_LE(gaps.front(), 1s) << "the first probe after one retransmission time-out";
  for (std::size_t i = 0; i < gaps.size(); ++i) EXPECT_LE(gaps[i], 61s) << "probe " << i;
  EXPECT_GE(gaps.back(), 59s) << "backed off to the longest time-out";

  // The reader goes on: everything left arrives, in order.
  h.segment(c.e, c.seq, c.peer, f::ack, {}, 65535);
  Bytes rest;
  std::uint32_t next = c.peer;
  for (auto& packet : h.take_output()) {
    auto s = as_tcp(std::move(packet));
    ASSERT_TRUE(s);
    if (s->tcp().payload.empty()) continue;
    ASSERT_EQ(s->tcp().seq, next);
    rest.insert(rest.end(), s->tcp().payload.begin(), s->tcp().payload.end());
    next += static_cast<std::uint32_t>(s->tcp().payload.size());
  }
  EXPECT_TRUE(std::equal(rest.begin(), rest.end(), data.begin() + 2920, data.end()));
  EXPECT_EQ(rest.size(), data.size() - 2920);
  c.peer = next;

  // All taken, the window shut again, and the stream ends its side: the FIN waits for room, and probes go
  // out in its place (it is the probe). The application answers two and is then gone: the twelfth
  // unanswered probe is the last, and a reset follows.
  h.segment(c.e, c.seq, c.peer, f::ack, {}, 0);
  ASSERT_TRUE(h.await<Result<void>>([&] { return c.stream.shutdown(); }));
  EXPECT_TRUE(h.take_output().empty()) << "no FIN into a closed window";
  int answered = 0;
  int unanswered = 0;
  bool reset = false;
  for (auto waited = 0s; waited < 30min && !reset; waited += 1s) {
    clock->advance(1s);
    for (auto& packet : h.take_output()) {
      auto s = as_tcp(std::move(packet));
      ASSERT_TRUE(s);
      if (s->tcp().flags & f::rst) {
        reset = true;
        continue;
      }
      EXPECT_EQ(s->tcp().flags, f::fin | f::ack);
      EXPECT_EQ(s->tcp().seq, c.peer);
      if (answered < 2) {
        ++answered;
        h.segment(c.e, c.seq, c.peer, f::ack, {}, 0);
      } else {
        ++unanswered;
      }
    }
  }
  EXPECT_TRUE(reset);
  EXPECT_EQ(unanswered, 12);
  auto r = c.read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::timed_out);
}

TEST(StackTcp, ThreeDuplicateAcksSendTheFirstUnacknowledgedSegmentAgainAtOnce) {
  StackConfig config;
  config.mtu = 1500;
  auto clock = std::make_shared<SteppedClock>();  // still: no retransmission time-out comes in between
  Harness h(config, false, clock);
  Conn c(h, v4_flow);  // MSS 1460
  const Bytes data = pattern(5 * 1460);
  auto written = c.write(data);
  ASSERT_TRUE(written && *written);
  ASSERT_EQ(data_segments(h.take_output()).size(), 5u);
  const std::uint32_t lost = c.peer + 1460;  // the second segment never arrived
  h.segment(c.e, c.seq, lost, f::ack);
  EXPECT_TRUE(data_segments(h.take_output()).empty());

  // Two duplicates, and between them what does not count as one: an acknowledgement that carries bytes, or
  // one with another window.
  h.segment(c.e, c.seq, lost, f::ack);
  c.send(pattern(10));
  h.segment(c.e, c.seq, lost, f::ack, {}, 60000);
  h.segment(c.e, c.seq, lost, f::ack, {}, 60000);
  EXPECT_TRUE(data_segments(h.take_output()).empty()) << "two duplicates and two that are not";

  h.segment(c.e, c.seq, lost, f::ack, {}, 60000);
  auto again = h.take_output();
  ASSERT_EQ(data_segments(again).size(), 1u) << "the third duplicate in a row";
  auto segment = as_tcp(std::move(again.back()));
  ASSERT_TRUE(segment);
  EXPECT_EQ(segment->tcp().seq, lost);
  EXPECT_TRUE(std::equal(segment->tcp().payload.begin(), segment->tcp().payload.end(), data.begin() + 1460,
                         data.begin() + 2 * 1460));
  h.segment(c.e, c.seq, lost, f::ack, {}, 60000);
  EXPECT_TRUE(data_segments(h.take_output()).empty()) << "a fourth sends nothing again";
  // The gap filled: everything is acknowledged, nothing goes again.
  h.segment(c.e, c.seq, c.peer + static_cast<std::uint32_t>(data.size()), f::ack, {}, 60000);
  clock->advance(5s);
  EXPECT_TRUE(data_segments(h.take_output()).empty());
}

TEST(StackTcp, TheRetransmissionTimeOutFollowsTheMeasuredRoundTripAndDoubles) {
  auto clock = std::make_shared<SteppedClock>();
  Harness h({}, false, clock);
  Conn c(h, v4_flow);
  // Acknowledged after 100 ms: a time-out of 100 ms plus four times the half of it.
  ASSERT_TRUE(c.write(pattern(100)));
  ASSERT_EQ(data_segments(h.take_output()).size(), 1u);
  clock->advance(100ms);
  h.segment(c.e, c.seq, c.peer + 100, f::ack);
  c.peer += 100;

  ASSERT_TRUE(c.write(pattern(100)));
  ASSERT_EQ(data_segments(h.take_output()).size(), 1u);
  using Expiry = std::pair<std::chrono::milliseconds, const char*>;
  for (auto [rto, when] :
       {Expiry{300ms, "first"}, Expiry{600ms, "doubled"}, Expiry{1200ms, "doubled again"}}) {
    clock->advance(rto - 1ms);
    EXPECT_TRUE(data_segments(h.take_output()).empty()) << when;
    clock->advance(1ms);
    const auto sent = data_segments(h.take_output());
    ASSERT_EQ(sent.size(), 1u) << when;
    EXPECT_EQ(sent[0], std::make_pair(c.peer, std::size_t{100})) << when;
  }
  // The acknowledgement of a segment sent more than once measures nothing: the time-out stays backed off
  // (2.4 s) for the next segment.
  clock->advance(50ms);
  h.segment(c.e, c.seq, c.peer + 100, f::ack);
  c.peer += 100;
  ASSERT_TRUE(c.write(pattern(100)));
  ASSERT_EQ(data_segments(h.take_output()).size(), 1u);
  clock->advance(2399ms);
  EXPECT_TRUE(data_segments(h.take_output()).empty());
  clock->advance(1ms);
  EXPECT_EQ(data_segments(h.take_output()).size(), 1u);
}

TEST(StackTcp, HalfCloseFromTheApplicationThenFromTheStream) {
  Harness h;
  Conn c(h, v6_flow);
  c.send({'h', 'i'}, f::fin);
  auto ack = as_tcp(h.next_packet());
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->tcp().ack, c.seq) << "the FIN is acknowledged";
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Bytes{'h', 'i'}));
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty()) << "end of stream";

  // The other direction still carries data, then our FIN.
  auto w = c.write({'o', 'k'});
  ASSERT_TRUE(w && *w);
  std::optional<Result<void>> shut;
  asio::co_spawn(
      h.io, [&]() -> asio::awaitable<void> { shut = co_await c.stream.shutdown(); }, asio::detached);
  ASSERT_TRUE(h.run_until([&] { return shut.has_value(); }));
  EXPECT_TRUE(*shut);
  auto data = as_tcp(h.next_packet());
  ASSERT_TRUE(data);
  EXPECT_EQ(data->tcp().payload.size(), 2u);
  std::uint32_t end = c.peer + 2;
  if ((data->tcp().flags & f::fin) == 0) {
    auto fin = as_tcp(h.next_packet());
    ASSERT_TRUE(fin);
    EXPECT_TRUE(fin->tcp().flags & f::fin);
    EXPECT_EQ(fin->tcp().seq, end);
  }
  EXPECT_EQ(h.counts().tcp_connections, 1u);
  h.segment(c.e, c.seq, end + 1, f::ack);
  EXPECT_EQ(h.counts().tcp_connections, 0u) << "the last ACK ends the connection";
  w = c.write({'x'});
  ASSERT_TRUE(w);
  EXPECT_FALSE(*w);
}

TEST(StackTcp, AShutdownWhileAWriteWaitsForRoomEndsThatWriteAndTheFinFollowsTheQueuedBytes) {
  StackConfig config;
  config.mtu = 1500;
  config.tcp_send_limit = 4000;
  Harness h(config);
  Conn c(h, v4_flow);
  auto first = c.write(pattern(4000));
  ASSERT_TRUE(first && *first);
  ASSERT_EQ(**first, 4000u) << "the send limit is full";
  h.take_output();
  std::optional<Result<std::size_t>> waiting;
  const Bytes more = pattern(1000, 9);
  asio::co_spawn(
      h.io, [&]() -> asio::awaitable<void> { waiting = co_await c.stream.write(more); }, asio::detached);
  h.run_until([&] { return waiting.has_value(); }, 50ms);
  ASSERT_FALSE(waiting) << "the write waits for room";

  auto shut = h.await<Result<void>>([&] { return c.stream.shutdown(); });
  ASSERT_TRUE(shut && *shut);
  ASSERT_TRUE(h.run_until([&] { return waiting.has_value(); }));
  EXPECT_FALSE(*waiting) << "the waiting write queued nothing and failed";
  // Everything acknowledged: the FIN lies right after the 4000 bytes, and no byte follows it.
  h.segment(c.e, c.seq, c.peer + 4000, f::ack);
  h.run_until([] { return false; }, 20ms);
  std::optional<std::uint32_t> fin;
  for (auto& packet : h.take_output()) {
    auto s = as_tcp(std::move(packet));
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->tcp().payload.empty()) << "bytes at " << s->tcp().seq - c.peer;
    if (s->tcp().flags & f::fin) fin = s->tcp().seq;
  }
  ASSERT_TRUE(fin);
  EXPECT_EQ(*fin, c.peer + 4000);
  h.segment(c.e, c.seq, c.peer + 4001, f::ack);
  c.send({}, f::fin);
  EXPECT_EQ(h.counts().tcp_connections, 1u) << "TIME-WAIT";
}

TEST(StackTcp, HalfCloseFromTheStreamKeepsReceiving) {
  Harness h;
  Conn c(h, v4_flow);
  std::optional<Result<void>> shut;
  asio::co_spawn(
      h.io, [&]() -> asio::awaitable<void> { shut = co_await c.stream.shutdown(); }, asio::detached);
  auto fin = as_tcp(h.next_packet());
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->tcp().flags, f::fin | f::ack);
  h.segment(c.e, c.seq, c.peer + 1, f::ack);
  c.peer += 1;
  // The application keeps sending after our FIN (FIN_WAIT_2), then ends too.
  c.send(pattern(500), f::psh);
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, pattern(500));
  h.take_output();
  c.send({}, f::fin);
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  auto last = as_tcp(h.next_packet());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->tcp().ack, c.seq);
}

TEST(StackTcp, ReleasingAStreamResetsUnlessADirectionEnded) {
  Harness h;
  {
    Conn c(h, v4_flow);
    c.stream.close();  // never relayed
    auto rst = as_tcp(h.next_packet());
    ASSERT_TRUE(rst);
    EXPECT_EQ(rst->tcp().flags, f::rst | f::ack);
    EXPECT_EQ(rst->tcp().seq, c.peer);
  }
  {
    Endpoints e = v4_flow;
    e.client_port = 40100;
    Conn c(h, e);
    c.send({}, f::fin);  // the application finished sending; the stream read its end
    ASSERT_TRUE(c.read());
    h.take_output();
    c.stream.close();
    auto fin = as_tcp(h.next_packet());
    ASSERT_TRUE(fin);
    EXPECT_EQ(fin->tcp().flags, f::fin | f::ack) << "an orderly close";
    h.segment(c.e, c.seq, c.peer + 1, f::ack);
  }
  EXPECT_EQ(h.counts().tcp_connections, 0u);
}

TEST(StackTcp, ResetFromTheApplicationNeedsTheExactSequenceNumber) {
  Harness h;
  Conn c(h, v4_flow);
  h.segment(c.e, c.seq + 10, 0, f::rst);
  auto challenge = as_tcp(h.next_packet());
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->tcp().flags, f::ack);
  EXPECT_EQ(challenge->tcp().ack, c.seq);
  EXPECT_EQ(h.counts().tcp_connections, 1u);

  h.segment(c.e, c.seq, 0, f::rst);
  auto r = c.read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::connection_reset);
  EXPECT_EQ(h.counts().tcp_connections, 0u);
}

TEST(StackTcp, IdleTimeoutResetsTheConnection) {
  StackConfig config;
  // Long enough on a busy machine for the handshake and the accept to come first.
  config.tcp_idle_timeout = brindlemoor::testing::patient(150ms);
  Harness h(config);
  Conn c(h, v4_flow);
  auto r = c.read();  // waits; the time-out ends it
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::timed_out);
  auto rst = as_tcp(h.next_packet());
  ASSERT_TRUE(rst);
  EXPECT_TRUE(rst->tcp().flags & f::rst);
  EXPECT_EQ(h.counts().tcp_connections, 0u);
}

TEST(StackTcp, AReadinessWaitTakesNothingAndCompletesOnBytesTheEndOrAReset) {
  Harness h;
  Conn c(h, v4_flow);
  std::optional<std::error_code> ready;
  auto wait = [&](TcpStream& stream) {
    ready.reset();
    stream.async_wait_readable(asio::bind_executor(h.io, [&](std::error_code ec) { ready = ec; }));
    h.poll();
  };
  // Nothing there yet: it waits; bytes come: it completes, and the read that follows gets all of them.
  wait(c.stream);
  EXPECT_FALSE(ready);
  c.send(pattern(10), f::psh);
  ASSERT_TRUE(h.run_until([&] { return ready.has_value(); }));
  EXPECT_FALSE(*ready);
  auto bytes = c.read();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, pattern(10));
  // The end of the stream: ready, and the read gives it.
  wait(c.stream);
  EXPECT_FALSE(ready);
  c.send({}, f::fin);
  ASSERT_TRUE(h.run_until([&] { return ready.has_value(); }));
  EXPECT_FALSE(*ready);
  auto end = c.read();
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->empty());

  // A reset ends a pending wait with the read's error, and a later wait fails at once.
  h.take_output();
  Conn d(h, v6_flow);
  wait(d.stream);
  h.segment(d.e, d.seq, d.peer, f::rst);
  ASSERT_TRUE(h.run_until([&] { return ready.has_value(); }));
  EXPECT_EQ(*ready, asio::error::connection_reset);
  auto again = h.await<Result<void>>([&] { return d.stream.wait_readable(); });
  ASSERT_TRUE(again);
  ASSERT_FALSE(*again);
  EXPECT_EQ(again->error().kind(), ErrorKind::connection_reset);
}

TEST(StackTcp, CancelledReadLosesNoData) {
  Harness h;
  Conn c(h, v4_flow);
  asio::cancellation_signal signal;
  std::optional<std::error_code> result;
  Bytes buffer(100);
  c.stream.async_read_some(
      asio::buffer(buffer),
      asio::bind_cancellation_slot(
          signal.slot(), asio::bind_executor(h.io, [&](std::error_code ec, std::size_t) { result = ec; })));
  h.poll();
  EXPECT_FALSE(result);
  signal.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(h.run_until([&] { return result.has_value(); }));
  EXPECT_EQ(*result, asio::error::operation_aborted);
  c.send({7, 8, 9}, f::psh);
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Bytes{7, 8, 9}));
}

TEST(StackTcp, AWaitingReadTakesBytesFromTheSegmentAndTheEndComesAfterAllOfThem) {
  Harness h;
  Conn c(h, v4_flow);
  // The tail and the FIN wait out of order; the segment that fills the gap is larger than the waiting read.
  Bytes a = pattern(300, 1), b = pattern(100, 2);
  h.segment(c.e, c.seq + 300, c.peer, f::ack | f::fin, b);
  h.take_output();
  Bytes buffer(200);
  std::optional<std::pair<std::error_code, std::size_t>> first;
  c.stream.async_read_some(
      asio::buffer(buffer),
      asio::bind_executor(h.io, [&](std::error_code ec, std::size_t n) { first.emplace(ec, n); }));
  h.poll();
  ASSERT_FALSE(first);
  h.segment(c.e, c.seq, c.peer, f::ack, a);
  ASSERT_TRUE(h.run_until([&] { return first.has_value(); }));
  EXPECT_FALSE(first->first);
  ASSERT_EQ(first->second, 200u);
  EXPECT_EQ(buffer, Bytes(a.begin(), a.begin() + 200));

  Bytes rest;
  for (;;) {
    auto r = c.read();
    ASSERT_TRUE(r);
    if (r->empty()) break;
    rest.insert(rest.end(), r->begin(), r->end());
  }
  Bytes want(a.begin() + 200, a.end());
  want.insert(want.end(), b.begin(), b.end());
  EXPECT_EQ(rest, want) << "every byte comes before the end of the stream";
  EXPECT_EQ(h.counts().buffered_bytes, 0u);
}

TEST(StackTcp, AbortingATaskThatAwaitsAReadEndsItCleanly) {
  Harness h;
  Conn c(h, v4_flow);
  Bytes buffer(100);
  bool unwound = false;
  struct Guard {
    bool& flag;
    ~Guard() { flag = true; }
  };
  auto task = rt::spawn(h.io.get_executor(), [&]() -> asio::awaitable<Result<std::size_t>> {
    Guard guard{unwound};
    co_return co_await c.stream.read(buffer);
  });
  h.poll();
  EXPECT_FALSE(task.is_finished());
  task.abort();
  auto joined = h.await<Result<Result<std::size_t>>>([&] { return task.join(); });
  ASSERT_TRUE(joined) << "the task ended";
  // The read reports the cancellation as its error (or the task as a whole was cancelled).
  if (*joined) ASSERT_FALSE(**joined);
  const Error& error = *joined ? (*joined)->error() : joined->error();
  EXPECT_EQ(error.kind(), ErrorKind::cancelled);
  EXPECT_TRUE(unwound);
  // The connection is untouched: later bytes are read as usual.
  c.send({1, 2}, f::psh);
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Bytes{1, 2}));
}

TEST(StackTcp, StoppingTheStackEndsAcceptAndStreams) {
  Harness h;
  Conn c(h, v4_flow);
  std::optional<Result<Accepted>> accepted;
  asio::co_spawn(
      h.io, [&]() -> asio::awaitable<void> { accepted = co_await h.stack->accept(); }, asio::detached);
  h.poll();
  h.stack->stop();
  ASSERT_TRUE(h.run_until([&] { return accepted.has_value(); }));
  ASSERT_FALSE(*accepted);
  EXPECT_EQ(accepted->error().message(), "the packet stack stopped");
  auto r = c.read();
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace brindlemoor::stack::testing
