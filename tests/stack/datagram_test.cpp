// UDP streams, packets of other transports, other network-layer data and fragment reassembly.

#include <gtest/gtest.h>

#include <asio/bind_executor.hpp>
#include <optional>
#include <utility>

#include "stack/reassembly.h"
#include "support/stack_harness.h"

namespace brindlemoor::stack::testing {
namespace {

using namespace std::chrono_literals;

// Builds one unfragmented UDP packet from src:sport to dst:dport for the harness to inject.
Bytes udp_packet(const IpAddr& src, const IpAddr& dst, std::uint16_t sport, std::uint16_t dport,
                 const Bytes& data) {
  // The 80 spare bytes exceed an IPv6 header (40) plus a UDP header (8); the buffer is then cut to
  // the length the writer returns.
  Bytes out(80 + data.size());
  out.resize(write_udp_packet(out, src, dst, sport, dport, data));
  return out;
}

// A whole UDP datagram (header and payload) with its checksum, cut into IP fragments of `room` bytes.
std::vector<Bytes> udp_fragments(const IpAddr& src, const IpAddr& dst, const Bytes& data, std::size_t room,
                                 std::uint32_t id) {
  Bytes whole(80 + data.size());
  std::size_t n = write_udp_packet(whole, src, dst, 5000, 53, data);
  // Everything after the IP header, that is the UDP header and payload, is what gets cut; each
  // piece gets a fresh IP header below.
  std::span<const std::uint8_t> transport =
      std::span(whole).subspan(ip_header_len(src), n - ip_header_len(src));
  std::vector<Bytes> out;
  for (std::size_t off = 0; off < transport.size(); off += room) {
    std::size_t len = std::min(room, transport.size() - off);
    Bytes p(100 + len);
    // The offset counts bytes of the transport part, and more-fragments is set on all but the last
    // piece: 2500 data bytes plus the 8-byte UDP header at room 1000 give pieces at 0, 1000 and
    // 2000, the last 508 long.
    p.resize(write_ip_fragment(p, src, dst, proto_udp, id, static_cast<std::uint16_t>(off),
                               off + len < transport.size(), transport.subspan(off, len)));
    out.push_back(std::move(p));
  }
  return out;
}

TEST(StackUdp, DatagramsOfOnePairShareAStreamAndRepliesComeBack) {
  StackConfig config;
  config.mtu = 1500;
  Harness h(config);
  IpAddr app = v4(10, 77, 0, 1), dns = v4(8, 8, 8, 8);
  h.inject(udp_packet(app, dns, 5353, 53, {'q', '1'}));
  h.inject(udp_packet(app, dns, 5353, 53, {}));  // empty: a datagram all the same
  h.inject(udp_packet(app, dns, 5353, 53, {'q', '2'}));
  auto item = h.accept();
  ASSERT_TRUE(item);
  auto* stream = std::get_if<UdpStream>(&*item);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->client(), asio::ip::udp::endpoint(app.to_asio(), 5353));
  EXPECT_EQ(stream->destination(), asio::ip::udp::endpoint(dns.to_asio(), 53));
  EXPECT_FALSE(h.accept(50ms)) << "one stream per address pair";

  // receive_datagram yields one datagram per call in arrival order, so the empty one comes between
  // q1 and q2 rather than being skipped.
  for (Bytes want : {Bytes{'q', '1'}, Bytes{}, Bytes{'q', '2'}}) {
    auto datagram = h.await<Result<Bytes>>([&] { return stream->receive_datagram(); });
    ASSERT_TRUE(datagram && *datagram);
    EXPECT_EQ(**datagram, want);
  }
  // The application's side takes an empty datagram too.
  auto sent_empty = h.await<Result<std::size_t>>([&] { return stream->send(Bytes{}); });
  ASSERT_TRUE(sent_empty && *sent_empty);
  // An empty send still produces exactly one packet, whose UDP payload is empty.
  auto empty_out = h.take_output();
  ASSERT_EQ(empty_out.size(), 1u);
  auto empty_view = parse_packet(empty_out[0]);
  ASSERT_TRUE(empty_view && empty_view->udp());
  EXPECT_TRUE(empty_view->udp()->payload.empty());

  // A reply larger than the MTU leaves in fragments from the destination's address.
  Bytes reply(3000);
  for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<std::uint8_t>(i);
  auto sent = h.await<Result<std::size_t>>([&] { return stream->send(reply); });
  ASSERT_TRUE(sent && *sent);
  auto out = h.take_output();
  // 3000 payload bytes plus the 8-byte UDP header do not fit in one 1500-byte packet; with 1480
  // data bytes per IPv4 fragment that makes three.
  ASSERT_EQ(out.size(), 3u);
  // A separate reassembler, with a 1 MiB memory bound and a 10 s limit, puts the stack's fragments
  // back together so they can be checked whole.
  detail::Reassembler reassembler(1 << 20, 10s);
  std::optional<detail::Reassembler::Datagram> whole;
  for (auto& p : out) {
    auto v = parse_packet(p);
    ASSERT_TRUE(v && v->fragment);
    EXPECT_LE(p.size(), 1500u);
    // Every fragment carries the destination's address as its source, so the reply looks as if it
    // came from the server.
    EXPECT_EQ(Bytes(v->src.begin(), v->src.end()), Bytes(dns.span().begin(), dns.span().end()));
    whole = reassembler.add(*v, std::chrono::steady_clock::now());
  }
  ASSERT_TRUE(whole);
  auto udp = parse_udp(whole->payload);
  ASSERT_TRUE(udp);
  EXPECT_EQ(udp->src_port, 53);
  EXPECT_EQ(udp->dst_port, 5353);
  EXPECT_EQ(Bytes(udp->payload.begin(), udp->payload.end()), reply);
  // The reassembled UDP checksum must be valid over the IPv4 pseudo-header built from the
  // reassembled addresses.
  EXPECT_TRUE(
      transport_checksum_ok(4, whole->source.span(), whole->destination.span(), proto_udp, whole->payload));
}

TEST(StackUdp, IdleStreamEndsAndALaterDatagramStartsANewOne) {
  StackConfig config;
  config.udp_idle_timeout = 100ms;
  Harness h(config);
  IpAddr app = v6_addr(1), dst = v6_addr(9);
  h.inject(udp_packet(app, dst, 6000, 443, {1}));
  auto item = h.accept();
  ASSERT_TRUE(item);
  auto stream = std::get<UdpStream>(std::move(*item));
  Bytes buffer(100);
  auto first = h.await<Result<std::size_t>>([&] { return stream.receive(buffer); });
  ASSERT_TRUE(first && *first);
  // No second datagram comes, so this receive waits until the idle time-out and then reports zero
  // bytes.
  auto end = h.await<Result<std::size_t>>([&] { return stream.receive(buffer); });
  ASSERT_TRUE(end && *end);
  EXPECT_EQ(**end, 0u) << "the idle time-out ends the stream";
  EXPECT_EQ(h.counts().udp_flows, 0u);

  // The same address pair as before now starts a fresh stream rather than reaching the ended one.
  h.inject(udp_packet(app, dst, 6000, 443, {2}));
  EXPECT_TRUE(h.accept());
}

// A reader that stops (its flow pushed out, or done) with datagrams it never received, and one it received
// and gives back, loses none of them: dropping the stream hands them, in order, to the pair's next stream.
TEST(StackUdp, DatagramsADroppedStreamDidNotPassOnGoToThePairsNextStream) {
  Harness h;
  IpAddr app = v4(10, 77, 0, 1), dst = v4(192, 0, 2, 9);
  h.inject(udp_packet(app, dst, 7002, 4433, {1}));
  auto item = h.accept();
  ASSERT_TRUE(item);
  auto stream = std::get<UdpStream>(std::move(*item));
  auto first = h.await<Result<Bytes>>([&] { return stream.receive_datagram(); });
  ASSERT_TRUE(first && *first);
  h.inject(udp_packet(app, dst, 7002, 4433, {2}));
  h.inject(udp_packet(app, dst, 7002, 4433, {3}));
  // The given-back datagram goes ahead of 2 and 3, which arrived after it was received, as the
  // order checked below shows.
  stream.give_back(std::move(**first));
  // Closing hands all three to a new stream for the same pair, so accept returns again.
  stream.close();

  item = h.accept();
  ASSERT_TRUE(item) << "the waiting datagrams start a new stream";
  auto next = std::get<UdpStream>(std::move(*item));
  EXPECT_EQ(next.client(), asio::ip::udp::endpoint(app.to_asio(), 7002));
  h.inject(udp_packet(app, dst, 7002, 4433, {4}));
  for (const Bytes& want : {Bytes{1}, Bytes{2}, Bytes{3}, Bytes{4}}) {
    auto datagram = h.await<Result<Bytes>>([&] { return next.receive_datagram(); });
    ASSERT_TRUE(datagram && *datagram);
    EXPECT_EQ(**datagram, want);
  }
  EXPECT_EQ(h.counts().udp_flows, 1u);

  // A stream that leaves nothing behind starts none.
  next.close();
  EXPECT_FALSE(h.accept(50ms));
  EXPECT_EQ(h.counts().udp_flows, 0u);
}

// Datagrams that arrive while nobody reads wait in order up to the stream's bound; more are dropped.
TEST(StackUdp, DatagramsWaitInOrderForTheReaderUpToTheBound) {
  StackConfig config;
  config.udp_queue_datagrams = 5;
  // The end comes from the idle time-out; a starved test must still read the five before it runs out.
  config.udp_idle_timeout = brindlemoor::testing::patient(200ms);
  Harness h(config);
  IpAddr app = v4(10, 77, 0, 1), dst = v4(192, 0, 2, 7);
  // Datagram i holds i bytes of value i, so each one read can be matched to its place; datagrams 6
  // to 8 exceed the bound of five.
  for (std::uint8_t i = 1; i <= 8; ++i) h.inject(udp_packet(app, dst, 7000, 4433, Bytes(i, i)));
  auto item = h.accept();
  ASSERT_TRUE(item);
  auto stream = std::get<UdpStream>(std::move(*item));
  for (std::uint8_t i = 1; i <= 5; ++i) {
    auto datagram = h.await<Result<Bytes>>([&] { return stream.receive_datagram(); });
    ASSERT_TRUE(datagram && *datagram);
    EXPECT_EQ(**datagram, Bytes(i, i));
  }
  // After the five, this receive only returns once the idle time-out ends the stream, and it
  // returns empty.
  auto end = h.await<Result<Bytes>>([&] { return stream.receive_datagram(); });
  ASSERT_TRUE(end && *end);
  EXPECT_TRUE((*end)->empty()) << "the datagrams beyond the bound were dropped";
}

// A receive that waits takes the next datagram as it arrives; cancel() ends a waiting receive, and the stream
// goes on.
TEST(StackUdp, AWaitingReceiveTakesTheDatagramAndCancelEndsIt) {
  Harness h;
  IpAddr app = v4(10, 77, 0, 1), dst = v4(192, 0, 2, 8);
  h.inject(udp_packet(app, dst, 7001, 4433, {1}));
  auto item = h.accept();
  ASSERT_TRUE(item);
  auto stream = std::get<UdpStream>(std::move(*item));
  std::optional<std::pair<std::error_code, Bytes>> got;
  auto receive = [&] {
    got.reset();
    // The handler is bound to h.io, so it runs only when the harness runs that context, as
    // run_until does.
    stream.async_receive_datagram(asio::bind_executor(
        h.io, [&](std::error_code ec, Bytes datagram) { got.emplace(ec, std::move(datagram)); }));
  };
  receive();
  ASSERT_TRUE(h.run_until([&] { return got.has_value(); }));
  EXPECT_EQ(got->second, Bytes{1});

  receive();
  // Polling with no datagram waiting leaves the receive pending, so `got` stays empty until
  // cancel.
  h.poll();
  EXPECT_FALSE(got);
  stream.cancel();
  ASSERT_TRUE(h.run_until([&] { return got.has_value(); }));
  EXPECT_EQ(got->first, asio::error::operation_aborted);

  receive();
  // This poll lets the receive start waiting before the datagram arrives, so the datagram must
  // reach a receive that is already waiting.
  h.poll();
  h.inject(udp_packet(app, dst, 7001, 4433, {2, 2}));
  ASSERT_TRUE(h.run_until([&] { return got.has_value(); }));
  EXPECT_FALSE(got->first);
  EXPECT_EQ(got->second, (Bytes{2, 2}));
}

TEST(StackOther, OtherTransportsAreHandedOverWithSendBack) {
  Harness h;
  IpAddr app = v4(10, 77, 0, 1), far = v4(1, 1, 1, 1);
  Bytes echo{8, 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g'};
  Bytes packet(100);
  packet.resize(write_ip_packet(packet, app, far, proto_icmp, echo));
  h.inject(packet);
  auto item = h.accept();
  ASSERT_TRUE(item);
  // ICMP is handed over as a TransportPacket with its addresses, protocol number and payload as
  // sent.
  auto* raw = std::get_if<TransportPacket>(&*item);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->source, app);
  EXPECT_EQ(raw->destination, far);
  EXPECT_EQ(raw->protocol, proto_icmp);
  EXPECT_EQ(raw->payload, echo);

  Bytes reply{0, 0, 0x5d, 0xca, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g'};
  // send_back answers from the original destination to the original source, as the swapped
  // addresses below show.
  ASSERT_TRUE(raw->send_back(reply));
  auto out = h.take_output();
  ASSERT_EQ(out.size(), 1u);
  auto v = parse_packet(out[0]);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->protocol, proto_icmp);
  EXPECT_EQ(IpAddr::from_bytes(v->src), far);
  EXPECT_EQ(IpAddr::from_bytes(v->dst), app);
  EXPECT_EQ(Bytes(v->payload.begin(), v->payload.end()), reply);

  h.inject(Bytes{0x00, 1, 2, 3});  // neither IPv4 nor IPv6
  auto other = h.accept();
  ASSERT_TRUE(other);
  ASSERT_TRUE(std::holds_alternative<NetworkData>(*other));
  EXPECT_EQ(std::get<NetworkData>(*other).bytes, (Bytes{0x00, 1, 2, 3}));

  // After stop, and a poll to let it take effect, send_back reports failure instead of writing a
  // packet.
  h.stack->stop();
  h.poll();
  EXPECT_FALSE(raw->send_back(reply)) << "send-back fails once the stack stopped";
}

TEST(StackFragments, FragmentedDatagramsAreReassembledInAnyOrder) {
  Harness h;
  Bytes data(2500);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 3);
  for (const auto& [src, dst] :
       {std::pair{v4(10, 77, 0, 1), v4(9, 9, 9, 9)}, std::pair{v6_addr(1), v6_addr(9)}}) {
    // 2500 data bytes plus the 8-byte UDP header at 1000 bytes a piece give three fragments.
    auto fragments = udp_fragments(src, dst, data, 1000, 42);
    ASSERT_EQ(fragments.size(), 3u);
    // They arrive last first, with the first repeated, so reassembly must not rely on arrival
    // order or count arrivals.
    h.inject(fragments[2]);
    h.inject(fragments[0]);
    h.inject(fragments[0]);  // an exact duplicate is ignored
    h.inject(fragments[1]);
    auto item = h.accept();
    ASSERT_TRUE(item);
    auto stream = std::get<UdpStream>(std::move(*item));
    Bytes buffer(4000);
    // receive copies the datagram into the larger buffer and returns its length, 2500 here.
    auto n = h.await<Result<std::size_t>>([&] { return stream.receive(buffer); });
    ASSERT_TRUE(n && *n);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(**n)), data);
    // Handed over whole, the datagram comes in a buffer of exactly its size.
    for (const auto& fragment : udp_fragments(src, dst, data, 1000, 43)) h.inject(fragment);
    auto whole = h.await<Result<Bytes>>([&] { return stream.receive_datagram(); });
    ASSERT_TRUE(whole && *whole);
    EXPECT_EQ(**whole, data);
    EXPECT_EQ((*whole)->capacity(), data.size());
  }
  EXPECT_EQ(h.counts().reassembly_bytes, 0u);
}

TEST(StackFragments, ReassemblyIsBoundedInMemoryAndTimeAndRefusesOverlaps) {
  using Clock = std::chrono::steady_clock;
  IpAddr src = v4(10, 0, 0, 1), dst = v4(10, 0, 0, 2);
  Bytes data(4000, 7);
  auto t0 = Clock::now();
  auto parse = [](const Bytes& p) { return *parse_packet(p); };

  // Memory: incomplete datagrams beyond the limit push out the oldest.
  detail::Reassembler bounded(6000, 30s);
  for (std::uint32_t id = 0; id < 10; ++id) {
    auto frags = udp_fragments(src, dst, data, 1000, id);
    bounded.add(parse(frags[0]), t0);
    EXPECT_LE(bounded.memory(), 6000u);
  }
  EXPECT_LT(bounded.pending(), 10u);

  // Time: a datagram whose pieces come too late is dropped.
  detail::Reassembler timed(1 << 20, 1s);
  auto frags = udp_fragments(src, dst, data, 1000, 99);
  // All but the last fragment arrive at t0; the last comes 2 s later, past the 1 s limit.
  for (std::size_t i = 0; i + 1 < frags.size(); ++i) timed.add(parse(frags[i]), t0);
  EXPECT_FALSE(timed.add(parse(frags.back()), t0 + 2s));
  // The earlier pieces expired, so the late piece starts a new datagram of its own and waits
  // alone.
  EXPECT_EQ(timed.pending(), 1u) << "only the late last piece is held";

  // Overlap: a fragment that overlaps another without matching it drops the datagram.
  detail::Reassembler strict(1 << 20, 30s);
  auto a = udp_fragments(src, dst, data, 1000, 5);
  // The same id with 1504-byte pieces: b[0] covers bytes 0 to 1504 while a[0] covers 0 to 1000,
  // overlapping without matching.
  auto b = udp_fragments(src, dst, data, 1504, 5);
  strict.add(parse(a[0]), t0);
  // The conflicting piece completes nothing, and both it and the held a[0] are dropped, leaving no
  // pending datagram or memory.
  EXPECT_FALSE(strict.add(parse(b[0]), t0));
  EXPECT_EQ(strict.pending(), 0u);
  EXPECT_EQ(strict.memory(), 0u);
}

}  // namespace
}  // namespace brindlemoor::stack::testing
