/*
 * Exercises the packet library on hand-built IPv4 and IPv6 bytes. Small builders assemble headers
 * and sign them with reference_checksum, an independent 16-bit-word sum that internet_checksum and
 * the checksum_add/checksum_finish chain are also compared with. parse_packet slices each packet
 * into a view whose fields and tcp()/udp() accessors are checked, and cut or inconsistent packets
 * must be refused with the expected ParseError. build_tcp_reset, build_icmp_packet and the write_*
 * functions are fed the same addresses, and their output is parsed back and checksum-verified, so
 * the writers and the parser test each other.
 */
#include "stack/packet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace brindlemoor::stack {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A plain 16-bit-word checksum, independent of the library's 32-bit-word version.
std::uint16_t reference_checksum(const Bytes& b) {
  // A 32-bit accumulator lets carries out of bit 15 pile up until the fold below adds them back
  // in.
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < b.size(); i += 2) {
    // Words are big-endian, and a missing last byte counts as zero. For {0x01} the sum is 0x0100,
    // and its complement is the 0xfeff the checksum test expects.
    sum += (b[i] << 8) | (i + 1 < b.size() ? b[i + 1] : 0);
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // Ones' complement of the folded sum, so a packet that carries this value sums to zero when
  // checked.
  return static_cast<std::uint16_t>(~sum);
}

// Appends the parts in order; an empty part adds nothing.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// These addresses feed the builders and are also the expected src/dst that parsed views are
// compared against.
const Bytes v4_src{10, 0, 0, 1};
const Bytes v4_dst{10, 0, 0, 2};
const Bytes v6_src{0xfd, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const Bytes v6_dst{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

// TCP SYN 1234 -> 80, seq 0x01020304, window 0xffff, MSS option 1460, then `payload`.
Bytes tcp_syn(const Bytes& payload = {}) {
  // A 20-byte base header plus a 4-byte option, so SlicesIpv4Tcp expects header_len() 24, and the
  // payload follows directly.
  return concat(
      {{0x04, 0xd2, 0x00, 0x50, 0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0, 0x60, 0x02, 0xff, 0xff, 0, 0, 0, 0},
       {0x02, 0x04, 0x05, 0xb4},
       payload});
}

// frag_field is copied raw into bytes 6–7. With the default, the parser reports no fragment;
// ReportsFragmentStateWithoutSlicingTheTransport passes 185, which reads back as offset 1480 (185
// × 8).
Bytes ipv4(std::uint8_t protocol, const Bytes& payload, std::uint16_t frag_field = 0x4000) {
  // Total length covers the 20-byte header and the payload; it is written big-endian into bytes
  // 2–3.
  std::uint16_t total = static_cast<std::uint16_t>(20 + payload.size());
  Bytes h{0x45,
          0,
          static_cast<std::uint8_t>(total >> 8),
          static_cast<std::uint8_t>(total),
          0x12,
          0x34,
          static_cast<std::uint8_t>(frag_field >> 8),
          static_cast<std::uint8_t>(frag_field),
          64,
          protocol,
          0,
          0};
  // The checksum bytes (10–11) are still zero here, as they must be while the sum is taken.
  h = concat({h, v4_src, v4_dst});
  // Only the 20-byte header is summed; the payload is appended afterwards.
  std::uint16_t c = reference_checksum(h);
  h[10] = c >> 8;
  h[11] = c & 0xff;
  return concat({h, payload});
}

// IPv6 header followed by `rest` (extension headers and transport), with `next` as the first next header.
Bytes ipv6(std::uint8_t next, const Bytes& rest) {
  // Payload length is the size of everything after the fixed 40-byte header, big-endian; the hop
  // limit is the 64 that the reset test reads back.
  Bytes h{0x60, 0, 0, 0, static_cast<std::uint8_t>(rest.size() >> 8), static_cast<std::uint8_t>(rest.size()),
          next, 64};
  return concat({h, v6_src, v6_dst, rest});
}

TEST(PacketChecksum, MatchesTheReferenceForEvenAndOddLengths) {
  // RFC 1071's example words sum to 0xddf2.
  Bytes example{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  // 0x220d is the complement of 0xddf2.
  EXPECT_EQ(internet_checksum(example), 0x220d);
  // An odd final byte is the high byte of a zero-padded word.
  EXPECT_EQ(internet_checksum(Bytes{0x01}), 0xfeff);
  // Lengths on both sides of word and block boundaries, the 65535 maximum, and every length from 0
  // to 39.
  std::vector<std::size_t> lengths{63, 64, 65, 1500, 65535};
  for (std::size_t len = 0; len < 40; ++len) lengths.push_back(len);
  for (std::size_t len : lengths) {
    Bytes b(len);
    // The values wrap modulo 256, giving varied high and low bytes.
    for (std::size_t i = 0; i < len; ++i) b[i] = static_cast<std::uint8_t>(0xf0 + i * 37);
    EXPECT_EQ(internet_checksum(b), reference_checksum(b)) << "length " << len;
    // All ones: every word addition carries.
    Bytes ones(len, 0xff);
    EXPECT_EQ(internet_checksum(ones), reference_checksum(ones)) << "length " << len << ", all ones";
  }
  // Partial sums chain when each part but the last has an even length.
  Bytes whole(3001);
  for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<std::uint8_t>(i * 131 + 7);
  // Chaining needs every part but the last to be even, or later bytes would pair on the wrong side
  // of a word. Here the parts are 1000, 18 and the odd 1983 remaining bytes.
  std::uint32_t sum = checksum_add(0, std::span(whole).first(1000));
  sum = checksum_add(sum, std::span(whole).subspan(1000, 18));
  sum = checksum_add(sum, std::span(whole).subspan(1018));
  EXPECT_EQ(checksum_finish(sum), reference_checksum(whole));
}

TEST(PacketParse, SlicesIpv4Tcp) {
  Bytes segment = tcp_syn({'h', 'i'});
  Bytes packet = ipv4(proto_tcp, segment);
  packet.push_back(0xee);  // link padding past the total length is ignored
  auto view = parse_packet(packet);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->version, 4);
  EXPECT_EQ(Bytes(view->src.begin(), view->src.end()), v4_src);
  EXPECT_EQ(Bytes(view->dst.begin(), view->dst.end()), v4_dst);
  EXPECT_EQ(view->protocol, proto_tcp);
  EXPECT_EQ(view->hop_limit, 64);
  EXPECT_FALSE(view->fragment);
  // bytes() stops at the IPv4 total length, so the padding byte is left out.
  EXPECT_EQ(view->bytes().size(), packet.size() - 1);
  const TcpHeader* tcp = view->tcp();
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(tcp->src_port, 1234);
  EXPECT_EQ(tcp->dst_port, 80);
  EXPECT_EQ(tcp->seq, 0x01020304u);
  EXPECT_EQ(tcp->flags, tcp_flags::syn);
  EXPECT_EQ(tcp->window, 0xffff);
  EXPECT_EQ(tcp->header_len(), 24u);
  EXPECT_EQ(Bytes(tcp->payload.begin(), tcp->payload.end()), (Bytes{'h', 'i'}));
  // The MSS option bytes 0x05b4 read back as 1460.
  EXPECT_EQ(parse_tcp_options(tcp->options).mss, 1460);
}

TEST(PacketParse, WalksIpv6ExtensionHeaders) {
  // Ports 53 and 12345; the length field of 11 covers the 8-byte header and 3 payload bytes.
  Bytes udp{0x00, 0x35, 0x30, 0x39, 0x00, 0x0b, 0, 0, 'a', 'b', 'c'};
  // A length byte of 0 makes an 8-byte extension header, since lengths count 8-byte units beyond
  // the first 8.
  Bytes hop_by_hop{60, 0, 1, 4, 0, 0, 0, 0};  // next: destination options; PadN
  Bytes dest_opts{proto_udp, 1, 1, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // 16 bytes
  // The first next header of 0 is hop-by-hop, so the parser must walk two extension headers before
  // reaching UDP.
  Bytes packet = ipv6(0, concat({hop_by_hop, dest_opts, udp}));
  auto view = parse_packet(packet);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->version, 6);
  EXPECT_EQ(view->protocol, proto_udp);
  // The 40-byte fixed header plus both extension headers count as the header: 64 bytes.
  EXPECT_EQ(view->header.size(), 40u + 8 + 16);
  const UdpHeader* u = view->udp();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->src_port, 53);
  EXPECT_EQ(u->dst_port, 12345);
  EXPECT_EQ(Bytes(u->payload.begin(), u->payload.end()), (Bytes{'a', 'b', 'c'}));
}

TEST(PacketParse, ReportsFragmentStateWithoutSlicingTheTransport) {
  // IPv6: a first fragment holding a whole SYN is still a fragment.
  Bytes frag_header{proto_tcp, 0, 0x00, 0x01, 0xde, 0xad, 0xbe, 0xef};  // offset 0, more
  // Next header 44 is the fragment header, which is followed directly by a whole SYN.
  Bytes first = ipv6(44, concat({frag_header, tcp_syn()}));
  auto v6 = parse_packet(first);
  ASSERT_TRUE(v6);
  ASSERT_TRUE(v6->fragment);
  EXPECT_EQ(v6->fragment->id, 0xdeadbeefu);
  EXPECT_EQ(v6->fragment->offset, 0);
  EXPECT_TRUE(v6->fragment->more);
  EXPECT_EQ(v6->protocol, proto_tcp);
  // A fragment's transport is not sliced, even when it holds a complete segment.
  EXPECT_EQ(v6->tcp(), nullptr);
  // The payload is everything after the fragment header, i.e. the whole SYN.
  EXPECT_EQ(v6->payload.size(), tcp_syn().size());

  // A later fragment's bytes are never walked as headers; after reassembly the fragmentable part is.
  Bytes dest_opts{proto_udp, 0, 1, 4, 0, 0, 0, 0};
  // Walking from next header 60 skips the 8-byte destination options and leaves 2 bytes for UDP.
  auto walked = skip_ipv6_extensions(60, concat({dest_opts, Bytes{1, 2}}));
  ASSERT_TRUE(walked);
  EXPECT_EQ(walked->protocol, proto_udp);
  EXPECT_EQ(walked->payload.size(), 2u);
  // A fragment header stops the walk with an error rather than being skipped.
  EXPECT_FALSE(skip_ipv6_extensions(44, Bytes(16)));
  // Length byte 1 claims 16 bytes, but only 4 are present.
  EXPECT_FALSE(skip_ipv6_extensions(60, Bytes{proto_udp, 1, 0, 0}));

  // IPv6 atomic fragment (offset 0, no more): a whole datagram.
  Bytes atomic{proto_tcp, 0, 0, 0, 0, 0, 0, 1};
  // An atomic fragment is reported as no fragment, and its TCP is sliced as usual.
  Bytes atomic_packet = ipv6(44, concat({atomic, tcp_syn()}));
  auto whole = parse_packet(atomic_packet);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->fragment);
  EXPECT_NE(whole->tcp(), nullptr);

  // IPv4: offset 185 * 8, no more fragments.
  Bytes later = ipv4(proto_udp, Bytes(16, 7), 185);
  auto v4 = parse_packet(later);
  ASSERT_TRUE(v4);
  ASSERT_TRUE(v4->fragment);
  EXPECT_EQ(v4->fragment->id, 0x1234u);
  EXPECT_EQ(v4->fragment->offset, 1480);
  EXPECT_FALSE(v4->fragment->more);
  EXPECT_EQ(v4->udp(), nullptr);
  EXPECT_EQ(v4->payload.size(), 16u);
}

// Each cut length and each corrupted field must be refused.
TEST(PacketParse, RejectsMalformedPackets) {
  Bytes good = ipv4(proto_tcp, tcp_syn());
  // Every cut of a valid packet is refused (and never read past: the fuzz target runs this under ASan).
  for (std::size_t len = 0; len < good.size(); ++len) {
    EXPECT_FALSE(parse_packet(Bytes(good.begin(), good.begin() + len))) << "cut at " << len;
  }
  // A hop-by-hop header sits before TCP so that cuts also land inside an extension header.
  Bytes good6 = ipv6(0, concat({Bytes{proto_tcp, 0, 1, 4, 0, 0, 0, 0}, tcp_syn()}));
  for (std::size_t len = 0; len < good6.size(); ++len) {
    EXPECT_FALSE(parse_packet(Bytes(good6.begin(), good6.begin() + len))) << "cut at " << len;
  }

  struct Case {
    const char* name;
    Bytes packet;
    ParseError error;
  };
  Bytes ihl_small = good;
  // Header length 4 words means 16 bytes, which is below the minimum of 20.
  ihl_small[0] = 0x44;
  Bytes total_small = good;
  // The low byte of the total length is set to 19 (the high byte is already zero), one short of
  // the header itself.
  total_small[3] = 19;
  Bytes tcp_offset_small = good;
  // Byte 32 holds the TCP data offset; 0x40 means 4 words, or 16 bytes.
  tcp_offset_small[20 + 12] = 0x40;
  Bytes tcp_offset_large = good;
  // 0xf0 means a 60-byte header, more than the 24-byte segment holds.
  tcp_offset_large[20 + 12] = 0xf0;
  // The UDP length says 20, but the datagram is only 10 bytes.
  Bytes udp_len_large = ipv4(proto_udp, {0, 1, 0, 2, 0, 20, 0, 0, 1, 2});
  Bytes ext_cut = ipv6(0, Bytes{proto_tcp, 3, 0, 0, 0, 0, 0, 0});  // claims 32 bytes, has 8
  const Case cases[] = {
      {"version 5", Bytes{0x50, 0, 0, 0}, ParseError::bad_version},
      {"IPv4 header length below 20", ihl_small, ParseError::bad_header},
      {"IPv4 total length below the header", total_small, ParseError::bad_header},
      {"TCP data offset below 5", tcp_offset_small, ParseError::bad_header},
      {"TCP data offset past the segment", tcp_offset_large, ParseError::truncated},
      {"UDP length past the datagram", udp_len_large, ParseError::truncated},
      {"IPv6 extension header past the payload", ext_cut, ParseError::truncated},
  };
  for (const auto& c : cases) {
    auto r = parse_packet(c.packet);
    // ASSERT_FALSE stops the loop before error() is read on a success.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(PacketOptions, ReadsMssAndWindowScaleAndStopsAtBadLengths) {
  // Two NOPs, window scale 7, then MSS 1460; both options are found in one pass.
  EXPECT_EQ(parse_tcp_options(Bytes{1, 1, 3, 3, 7, 2, 4, 0x05, 0xb4}).window_scale, 7);
  EXPECT_EQ(parse_tcp_options(Bytes{1, 1, 3, 3, 7, 2, 4, 0x05, 0xb4}).mss, 1460);
  EXPECT_EQ(parse_tcp_options(Bytes{3, 3, 20}).window_scale, 14);   // capped as RFC 7323 asks
  EXPECT_FALSE(parse_tcp_options(Bytes{2, 0, 0x05, 0xb4}).mss);     // zero length: stop
  EXPECT_FALSE(parse_tcp_options(Bytes{2, 4, 0x05}).mss);           // runs past the options
  // Kind 0 ends the list, so the MSS bytes after it are never read.
  EXPECT_FALSE(parse_tcp_options(Bytes{0, 2, 4, 0x05, 0xb4}).mss);  // after end of options
}

TEST(PacketBuild, ResetForAnIpv6SynAcknowledgesSynAndPayload) {
  Bytes syn = ipv6(proto_tcp, tcp_syn(Bytes(10, 'x')));
  auto view = parse_packet(syn);
  ASSERT_TRUE(view);
  Bytes rst = build_tcp_reset(*view);
  // 40-byte IPv6 header plus a 20-byte TCP header with no options.
  ASSERT_EQ(rst.size(), 60u);
  auto r = parse_packet(rst);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hop_limit, 64);
  EXPECT_EQ(Bytes(r->src.begin(), r->src.end()), v6_dst);
  EXPECT_EQ(Bytes(r->dst.begin(), r->dst.end()), v6_src);
  const TcpHeader* t = r->tcp();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->src_port, 80);
  EXPECT_EQ(t->dst_port, 1234);
  // The SYN carried no ACK, so the reset starts at sequence 0 and acknowledges the segment
  // instead.
  EXPECT_EQ(t->seq, 0u);
  // The acknowledgement counts 10 payload bytes plus 1 for the SYN.
  EXPECT_EQ(t->ack, 0x01020304u + 10 + 1);
  EXPECT_EQ(t->flags, tcp_flags::rst | tcp_flags::ack);
  EXPECT_EQ(t->window, 0);
  EXPECT_TRUE(t->options.empty());
  EXPECT_TRUE(transport_checksum_ok(6, r->src, r->dst, proto_tcp, r->payload));
}

TEST(PacketBuild, ResetForASegmentWithAckTakesItsAckNumber) {
  Bytes seg = tcp_syn();
  // Byte 13 is the TCP flags byte; ACK replaces SYN here.
  seg[13] = tcp_flags::ack;
  // Byte 8 is the high byte of the acknowledgement number.
  seg[8] = 0xaa;  // ack 0xaa000000
  Bytes packet = ipv4(proto_tcp, seg);
  auto view = parse_packet(packet);
  ASSERT_TRUE(view);
  Bytes rst = build_tcp_reset(*view);
  auto r = parse_packet(rst);
  ASSERT_TRUE(r);
  // The reset takes its sequence number from the incoming ACK and carries no ACK flag itself.
  EXPECT_EQ(r->tcp()->seq, 0xaa000000u);
  EXPECT_EQ(r->tcp()->flags, tcp_flags::rst);
  // Summing a correct IPv4 header, checksum included, gives zero.
  EXPECT_EQ(internet_checksum(r->header), 0);
  EXPECT_TRUE(transport_checksum_ok(4, r->src, r->dst, proto_tcp, r->payload));

  seg[13] = tcp_flags::rst;  // never answer a reset
  Bytes reset_in = ipv4(proto_tcp, seg);
  EXPECT_TRUE(build_tcp_reset(*parse_packet(reset_in)).empty());
}

TEST(PacketBuild, IcmpPacketsCarryValidChecksums) {
  IpAddr a4 = IpAddr::from_bytes(v4_src), b4 = IpAddr::from_bytes(v4_dst);
  IpAddr a6 = IpAddr::from_bytes(v6_src), b6 = IpAddr::from_bytes(v6_dst);
  Bytes echo_reply{0, 0, 0xff, 0xff, 0x12, 0x34, 0x00, 0x01, 'o', 'd', 'd'};  // odd length, stale checksum
  // The source comes first: b4 sends to a4, which is why dst is checked against v4_src.
  Bytes packet4 = build_icmp_packet(b4, a4, echo_reply);
  auto p4 = parse_packet(packet4);
  ASSERT_TRUE(p4);
  EXPECT_EQ(p4->protocol, proto_icmp);
  // The ICMPv4 checksum covers only the message, so it sums to zero with no pseudo-header.
  EXPECT_EQ(internet_checksum(p4->payload), 0);
  EXPECT_EQ(internet_checksum(p4->header), 0);
  EXPECT_EQ(Bytes(p4->dst.begin(), p4->dst.end()), v4_src);

  Bytes echo6{129, 0, 0, 0, 0x12, 0x34, 0x00, 0x01};
  Bytes packet6 = build_icmp_packet(b6, a6, echo6);
  auto p6 = parse_packet(packet6);
  ASSERT_TRUE(p6);
  EXPECT_EQ(p6->protocol, proto_icmpv6);
  // The ICMPv6 checksum includes the pseudo-header, so transport_checksum_ok checks it.
  EXPECT_TRUE(transport_checksum_ok(6, p6->src, p6->dst, proto_icmpv6, p6->payload));

  // A two-byte message yields an empty result.
  EXPECT_TRUE(build_icmp_packet(a4, b4, Bytes{8, 0}).empty());
}

TEST(PacketBuild, WritersRoundTripThroughTheParser) {
  IpAddr a6 = IpAddr::from_bytes(v6_src), b6 = IpAddr::from_bytes(v6_dst);
  IpAddr a4 = IpAddr::from_bytes(v4_src), b4 = IpAddr::from_bytes(v4_dst);
  Bytes payload(1000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  // One 1500-byte buffer is reused by every writer; each result is parsed only up to the returned
  // length n.
  Bytes out(1500);

  // The same checks run for IPv4 and IPv6 endpoints.
  for (const auto& [src, dst] : {std::pair{a4, b4}, std::pair{a6, b6}}) {
    std::size_t n = write_udp_packet(out, src, dst, 5353, 53, payload);
    ASSERT_GT(n, 0u);
    auto u = parse_packet(std::span(out).first(n));
    ASSERT_TRUE(u);
    EXPECT_EQ(u->udp()->dst_port, 53);
    EXPECT_TRUE(transport_checksum_ok(u->version, u->src, u->dst, proto_udp, u->payload));
    EXPECT_EQ(Bytes(u->udp()->payload.begin(), u->udp()->payload.end()), payload);

    Bytes options{2, 4, 0x05, 0xb4};
    TcpSegment seg{443, 40000, 7, 9, tcp_flags::syn | tcp_flags::ack, 65535, options, payload};
    n = write_tcp_packet(out, src, dst, seg);
    auto t = parse_packet(std::span(out).first(n));
    ASSERT_TRUE(t);
    EXPECT_TRUE(transport_checksum_ok(t->version, t->src, t->dst, proto_tcp, t->payload));
    EXPECT_EQ(t->tcp()->ack, 9u);
    EXPECT_EQ(parse_tcp_options(t->tcp()->options).mss, 1460);
    EXPECT_EQ(t->tcp()->payload.size(), payload.size());

    // A non-first fragment (offset 1480, more to come, id 77) carrying the first 800 payload bytes
    // as its data.
    n = write_ip_fragment(out, src, dst, proto_udp, 77, 1480, true, std::span(payload).first(800));
    auto f = parse_packet(std::span(out).first(n));
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->fragment);
    EXPECT_EQ(f->fragment->offset, 1480);
    EXPECT_TRUE(f->fragment->more);
    EXPECT_EQ(f->fragment->id, 77u);
    EXPECT_EQ(f->protocol, proto_udp);
    EXPECT_EQ(f->payload.size(), 800u);
  }
  // Too small a buffer writes nothing.
  Bytes tiny(30);
  // 30 bytes cannot hold the headers plus 1000 payload bytes, so 0 is returned.
  EXPECT_EQ(write_udp_packet(tiny, a4, b4, 1, 2, payload), 0u);
}

}  // namespace
}  // namespace brindlemoor::stack
