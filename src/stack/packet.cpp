/*
 * Reads raw IPv4 and IPv6 packets into PacketView slices that point into the caller's buffer, and
 * writes outgoing TCP, UDP, ICMP, plain IP and fragment packets into caller-supplied buffers.
 * Parsing goes from parse_packet to the version parser, then through slice_transport, which parses
 * a TCP or UDP header only when the packet is not a fragment. The writers share
 * write_ip_header_only and the checksum helpers, and most of them report failure by returning 0
 * bytes written. Checksums are built by chaining checksum_add from pseudo_header_sum, then
 * complementing once in checksum_finish.
 */
#include "stack/packet.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace brindlemoor::stack {
namespace {

// Network (big-endian) byte order: the bytes 0x01 0x02 load as 0x0102, and the store functions
// write the reverse.
std::uint16_t load16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t load32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// IPv6 extension headers that are walked to reach the transport. Others (including ESP, 50) end the walk.
bool is_extension_header(std::uint8_t next) {
  switch (next) {
    case 0:    // hop-by-hop options
    case 43:   // routing
    case 44:   // fragment
    case 51:   // authentication header
    case 60:   // destination options
    case 135:  // mobility
    case 139:  // host identity protocol
    case 140:  // shim6
      return true;
    default:
      return false;
  }
}

std::expected<PacketView, ParseError> slice_transport(PacketView view) {
  // A fragment's payload is not a whole transport message, so its header is left for reassembly to
  // parse. Protocols other than TCP and UDP pass through with no transport set.
  if (view.fragment) return view;
  if (view.protocol == proto_tcp) {
    auto tcp = parse_tcp(view.payload);
    if (!tcp) return std::unexpected(tcp.error());
    view.transport = *tcp;
  } else if (view.protocol == proto_udp) {
    auto udp = parse_udp(view.payload);
    if (!udp) return std::unexpected(udp.error());
    view.transport = *udp;
  }
  return view;
}

std::expected<PacketView, ParseError> parse_ipv4(std::span<const std::uint8_t> p) {
  if (p.size() < ipv4_header_len) return std::unexpected(ParseError::truncated);
  // IHL counts 32-bit words, so a first byte of 0x45 gives 5 * 4 = 20 header bytes.
  std::size_t ihl = std::size_t{p[0] & 0x0fu} * 4;
  if (ihl < ipv4_header_len) return std::unexpected(ParseError::bad_header);
  std::size_t total = load16(&p[2]);
  if (total < ihl) return std::unexpected(ParseError::bad_header);
  // The payload ends at the total length, so bytes received past it, such as link padding, are
  // dropped from the view.
  if (total > p.size()) return std::unexpected(ParseError::truncated);

  PacketView view;
  view.version = 4;
  view.src = p.subspan(12, 4);
  view.dst = p.subspan(16, 4);
  view.protocol = p[9];
  view.hop_limit = p[8];
  view.header = p.first(ihl);
  view.payload = p.subspan(ihl, total - ihl);
  // 0x2000 is the more-fragments bit, and the low 13 bits are the offset in 8-byte units, so a
  // field of 3 is byte offset 24.
  std::uint16_t frag = load16(&p[6]);
  bool more = (frag & 0x2000) != 0;
  std::uint16_t offset = static_cast<std::uint16_t>((frag & 0x1fff) * 8);
  // Only more-fragments or a nonzero offset makes a fragment, so a whole packet with
  // don't-fragment set is parsed normally.
  if (more || offset != 0) view.fragment = Fragment{load16(&p[4]), offset, more};
  return slice_transport(view);
}

std::expected<PacketView, ParseError> parse_ipv6(std::span<const std::uint8_t> p) {
  if (p.size() < ipv6_header_len) return std::unexpected(ParseError::truncated);
  // The payload length field does not include the fixed header. Trimming p to the total makes
  // every later bounds check use the real packet end.
  std::size_t total = ipv6_header_len + load16(&p[4]);
  if (total > p.size()) return std::unexpected(ParseError::truncated);
  p = p.first(total);

  PacketView view;
  view.version = 6;
  view.src = p.subspan(8, 16);
  view.dst = p.subspan(24, 16);
  view.hop_limit = p[7];

  std::uint8_t next = p[6];
  std::size_t at = ipv6_header_len;
  while (is_extension_header(next)) {
    // Every extension header is at least 8 bytes long, so this check keeps the next-header and
    // length bytes, and the fragment header's fields, in range before they are read.
    if (p.size() - at < 8) return std::unexpected(ParseError::truncated);
    std::size_t len;
    if (next == 44) {
      len = 8;
      std::uint16_t field = load16(&p[at + 2]);
      // Masking with 0xfff8 keeps the offset already in bytes, since its 13 bits sit above three
      // flag bits; bit 0 is the more flag.
      Fragment f{load32(&p[at + 4]), static_cast<std::uint16_t>(field & 0xfff8), (field & 1) != 0};
      // An atomic fragment (offset 0, no more) is a whole datagram; in a real fragment what follows the
      // fragment header is the fragmentable part, which only reassembly can walk.
      if (f.more || f.offset != 0) {
        view.fragment = f;
        // The fragment header's next field names the protocol of the fragmentable part, which is
        // reported as this packet's protocol.
        view.protocol = p[at];
        view.header = p.first(at + len);
        view.payload = p.subspan(at + len);
        return view;
      }
    } else if (next == 51) {
      // The authentication header's length counts 4-byte words minus two, so a length byte of 4
      // gives 24 bytes.
      len = (std::size_t{p[at + 1]} + 2) * 4;
    } else {
      // Other extension headers count 8-byte units beyond the first, so a length byte of 0 gives 8
      // bytes and 1 gives 16.
      len = (std::size_t{p[at + 1]} + 1) * 8;
    }
    if (p.size() - at < len) return std::unexpected(ParseError::truncated);
    // The next-header byte is read before `at` moves past the header that holds it.
    next = p[at];
    at += len;
  }
  view.protocol = next;
  view.header = p.first(at);
  view.payload = p.subspan(at);
  return slice_transport(view);
}

// The IP header of a packet with `payload_len` bytes after it; `out` needs room for the header only.
std::size_t write_ip_header_only(std::span<std::uint8_t> out, const IpAddr& src, const IpAddr& dst,
                                 std::uint8_t protocol, std::size_t payload_len) {
  if (src.is_v6()) {
    // The IPv6 payload length field has only 16 bits, so anything larger cannot be written, and 0
    // reports the failure.
    if (payload_len > 0xffff || out.size() < ipv6_header_len) return 0;
    std::uint8_t* h = out.data();
    // Version 6 goes in the top four bits, and the traffic class and flow label are zero.
    store32(h, 0x60000000u);
    store16(h + 4, static_cast<std::uint16_t>(payload_len));
    h[6] = protocol;
    h[7] = default_hop_limit;
    std::memcpy(h + 8, src.bytes.data(), 16);
    std::memcpy(h + 24, dst.bytes.data(), 16);
    return ipv6_header_len;
  }
  std::size_t total = ipv4_header_len + payload_len;
  if (total > 0xffff || out.size() < ipv4_header_len) return 0;
  std::uint8_t* h = out.data();
  // Version 4 with a 5-word header, that is, no options.
  h[0] = 0x45;
  h[1] = 0;
  store16(h + 2, static_cast<std::uint16_t>(total));
  // write_ip_fragment overwrites this word with a real id and fragment field.
  store32(h + 4, 0x00004000u);  // id 0, don't fragment
  h[8] = default_hop_limit;
  h[9] = protocol;
  // The header checksum covers its own field, so the field is zeroed before summing and stored
  // afterwards.
  store16(h + 10, 0);
  std::memcpy(h + 12, src.bytes.data(), 4);
  std::memcpy(h + 16, dst.bytes.data(), 4);
  store16(h + 10, internet_checksum({h, ipv4_header_len}));
  return ipv4_header_len;
}

std::size_t write_ip_header(std::span<std::uint8_t> out, const IpAddr& src, const IpAddr& dst,
                            std::uint8_t protocol, std::size_t payload_len) {
  // Unlike write_ip_header_only, this requires room for the payload as well, because the callers
  // then place the payload in the same buffer.
  if (out.size() < ip_header_len(src) + payload_len) return 0;
  return write_ip_header_only(out, src, dst, protocol, payload_len);
}

// The TCP header and options of `seg` at `t`, with a zero checksum field.
void write_tcp_header(std::uint8_t* t, const TcpSegment& seg) {
  store16(t, seg.src_port);
  store16(t + 2, seg.dst_port);
  store32(t + 4, seg.seq);
  store32(t + 8, seg.ack);
  // The data offset goes in the high four bits, counted in 32-bit words: 12 option bytes give (20
  // + 12) / 4 = 8, stored as 0x80.
  t[12] = static_cast<std::uint8_t>(((tcp_header_len + seg.options.size()) / 4) << 4);
  t[13] = seg.flags;
  store16(t + 14, seg.window);
  store16(t + 16, 0);
  store16(t + 18, 0);
  if (!seg.options.empty()) std::memcpy(t + tcp_header_len, seg.options.data(), seg.options.size());
}

// The checksum field of a device that offloads: the pseudo-header sum only; the device sums from the TCP
// header on, this field included, and stores the complement.
void store_partial_checksum(std::uint8_t* t, const IpAddr& src, const IpAddr& dst, std::size_t tcp_len) {
  // Complementing checksum_finish's result undoes its complement, which leaves the folded
  // pseudo-header sum as the device expects it.
  const std::uint32_t sum = pseudo_header_sum(src, dst, proto_tcp, static_cast<std::uint32_t>(tcp_len));
  store16(t + 16, static_cast<std::uint16_t>(~checksum_finish(sum)));
}

}  // namespace

IpAddr IpAddr::v4(std::span<const std::uint8_t, 4> b) {
  IpAddr a;
  std::copy(b.begin(), b.end(), a.bytes.begin());
  a.version = 4;
  return a;
}

IpAddr IpAddr::v6(std::span<const std::uint8_t, 16> b) {
  IpAddr a;
  std::copy(b.begin(), b.end(), a.bytes.begin());
  a.version = 6;
  return a;
}

IpAddr IpAddr::from_bytes(std::span<const std::uint8_t> b) {
  // Any span that is not 16 bytes long is read as IPv4 from its first four bytes, so the caller
  // must pass at least four.
  return b.size() == 16 ? v6(b.first<16>()) : v4(b.first<4>());
}

IpAddr IpAddr::from(const asio::ip::address& address) {
  if (address.is_v6()) {
    auto b = address.to_v6().to_bytes();
    return v6(std::span<const std::uint8_t, 16>(b.data(), 16));
  }
  auto b = address.to_v4().to_bytes();
  return v4(std::span<const std::uint8_t, 4>(b.data(), 4));
}

asio::ip::address IpAddr::to_asio() const {
  if (is_v6()) {
    asio::ip::address_v6::bytes_type b;
    std::copy_n(bytes.begin(), 16, b.begin());
    return asio::ip::address_v6(b);
  }
  asio::ip::address_v4::bytes_type b;
  std::copy_n(bytes.begin(), 4, b.begin());
  return asio::ip::address_v4(b);
}

std::expected<PacketView, ParseError> parse_packet(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return std::unexpected(ParseError::truncated);
  // The version is the high four bits of the first byte, in both IPv4 and IPv6.
  switch (packet[0] >> 4) {
    case 4:
      return parse_ipv4(packet);
    case 6:
      return parse_ipv6(packet);
    default:
      return std::unexpected(ParseError::bad_version);
  }
}

// Walks the extension headers at the start of a reassembled fragmentable part, where `p` begins at
// the header named by `next`. The length rules are the same as in parse_ipv6, and the offsets are
// relative to the start of `p`.
std::expected<TransportSlice, ParseError> skip_ipv6_extensions(std::uint8_t next,
                                                               std::span<const std::uint8_t> p) {
  std::size_t at = 0;
  while (is_extension_header(next) && next != 44) {
    if (p.size() - at < 8) return std::unexpected(ParseError::truncated);
    std::size_t len = next == 51 ? (std::size_t{p[at + 1]} + 2) * 4 : (std::size_t{p[at + 1]} + 1) * 8;
    if (p.size() - at < len) return std::unexpected(ParseError::truncated);
    next = p[at];
    at += len;
  }
  // A fragment header found after reassembly would need a second reassembly, so it is rejected.
  if (next == 44) return std::unexpected(ParseError::bad_header);  // a fragment inside a fragment
  return TransportSlice{next, p.subspan(at)};
}

std::expected<TcpHeader, ParseError> parse_tcp(std::span<const std::uint8_t> s) {
  if (s.size() < tcp_header_len) return std::unexpected(ParseError::truncated);
  // The data offset counts 32-bit words, and it must lie between the 20-byte fixed header and the
  // end of the span.
  std::size_t data_offset = static_cast<std::size_t>(s[12] >> 4) * 4;
  if (data_offset < tcp_header_len) return std::unexpected(ParseError::bad_header);
  if (data_offset > s.size()) return std::unexpected(ParseError::truncated);
  TcpHeader h;
  h.src_port = load16(&s[0]);
  h.dst_port = load16(&s[2]);
  h.seq = load32(&s[4]);
  h.ack = load32(&s[8]);
  // Only the six classic flag bits are kept; the higher bits of byte 13 are dropped.
  h.flags = s[13] & 0x3f;
  h.window = load16(&s[14]);
  h.urgent = load16(&s[18]);
  h.options = s.subspan(tcp_header_len, data_offset - tcp_header_len);
  // The payload runs to the end of `s`, so `s` must end where the segment ends. parse_ipv4 and
  // parse_ipv6 pass a payload already trimmed to the IP length.
  h.payload = s.subspan(data_offset);
  return h;
}

std::expected<UdpHeader, ParseError> parse_udp(std::span<const std::uint8_t> d) {
  if (d.size() < udp_header_len) return std::unexpected(ParseError::truncated);
  // The UDP length covers the header and payload, so bytes in `d` beyond it are left out of the
  // payload.
  std::size_t len = load16(&d[4]);
  if (len < udp_header_len) return std::unexpected(ParseError::bad_header);
  if (len > d.size()) return std::unexpected(ParseError::truncated);
  UdpHeader h;
  h.src_port = load16(&d[0]);
  h.dst_port = load16(&d[2]);
  h.checksum = load16(&d[6]);
  h.payload = d.subspan(udp_header_len, len - udp_header_len);
  return h;
}

// Reads only MSS and window scale. A malformed option stops the walk, and values found before it
// are kept.
TcpSynOptions parse_tcp_options(std::span<const std::uint8_t> o) {
  TcpSynOptions result;
  std::size_t i = 0;
  while (i < o.size()) {
    std::uint8_t kind = o[i];
    if (kind == 0) break;  // end of options
    if (kind == 1) {       // no-operation
      ++i;
      continue;
    }
    if (o.size() - i < 2) break;
    std::size_t len = o[i + 1];
    // A length under 2 would not advance past the option, and one beyond the end would overrun, so
    // either ends the walk.
    if (len < 2 || len > o.size() - i) break;
    if (kind == 2 && len == 4) result.mss = load16(&o[i + 2]);
    // The shift is capped at 14, so a larger value from the peer is treated as 14.
    if (kind == 3 && len == 3) result.window_scale = std::min<std::uint8_t>(o[i + 2], 14);
    i += len;
  }
  return result;
}

// Returns a folded but uncomplemented 16-bit sum, so calls chain: the pseudo-header sum first,
// then each run of data, then checksum_finish once.
std::uint32_t checksum_add(std::uint32_t sum, std::span<const std::uint8_t> bytes) {
  // The ones' complement sum does not depend on byte order (RFC 1071 2.B): eight bytes at a time are summed
  // as native words, their 32-bit halves kept apart so that no carry is lost, and the folded result is put
  // into network order at the end. `bytes` must start at an even offset of the checksummed data.
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  std::uint64_t native = 0;
  while (n >= 32) {
    std::uint64_t w[4];
    std::memcpy(w, p, 32);
    native += (w[0] & 0xffffffffu) + (w[0] >> 32) + (w[1] & 0xffffffffu) + (w[1] >> 32) +
              (w[2] & 0xffffffffu) + (w[2] >> 32) + (w[3] & 0xffffffffu) + (w[3] >> 32);
    p += 32;
    n -= 32;
  }
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    native += (w & 0xffffffffu) + (w >> 32);
    p += 8;
    n -= 8;
  }
  while (native >> 16) native = (native & 0xffff) + (native >> 16);
  std::uint64_t acc = sum;
  // On a little-endian host, the bytes 0x12 0x34 load as 0x3412, so the folded native sum comes
  // out byte-swapped, and swapping it back puts it in network order.
  if constexpr (std::endian::native == std::endian::little) {
    acc += ((native & 0xff) << 8) | (native >> 8);
  } else {
    acc += native;
  }
  // The tail of fewer than eight bytes, in network order.
  while (n >= 2) {
    acc += load16(p);
    p += 2;
    n -= 2;
  }
  if (n == 1) acc += std::uint64_t{p[0]} << 8;  // a final odd byte is the high byte of a zero-padded word
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<std::uint32_t>(acc);
}

std::uint16_t checksum_finish(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xffff);
}

std::uint32_t pseudo_header_sum(const IpAddr& src, const IpAddr& dst, std::uint8_t protocol,
                                std::uint32_t length) {
  // Each address is summed as its raw bytes, then the protocol and both 16-bit halves of the
  // length are added. A length of 0x10004 adds 1 + 4, and the unfolded result is folded by the
  // next checksum_add or by checksum_finish.
  std::uint32_t sum = checksum_add(0, src.span());
  sum = checksum_add(sum, dst.span());
  return sum + protocol + (length >> 16) + (length & 0xffff);
}

bool transport_checksum_ok(std::uint8_t version, std::span<const std::uint8_t> src,
                           std::span<const std::uint8_t> dst, std::uint8_t protocol,
                           std::span<const std::uint8_t> transport) {
  // A zero checksum in IPv4 UDP means the sender sent none, so there is nothing to verify.
  if (protocol == proto_udp && version == 4 && transport.size() >= 8 && load16(&transport[6]) == 0)
    return true;
  IpAddr s = IpAddr::from_bytes(src);
  IpAddr d = IpAddr::from_bytes(dst);
  std::uint32_t sum = pseudo_header_sum(s, d, protocol, static_cast<std::uint32_t>(transport.size()));
  // The received checksum field is part of `transport`, so a correct packet sums to all ones,
  // which finishes as 0.
  return checksum_finish(checksum_add(sum, transport)) == 0;
}

std::size_t write_tcp_packet(std::span<std::uint8_t> out, const IpAddr& src, const IpAddr& dst,
                             const TcpSegment& seg, TransportChecksum checksum) {
  // The options must fit the 4-bit data offset (at most 60 header bytes) and be whole 32-bit
  // words.
  if (seg.options.size() > 40 || seg.options.size() % 4 != 0) return 0;
  std::size_t tcp_len = tcp_header_len + seg.options.size() + seg.payload.size();
  std::size_t ip_len = write_ip_header(out, src, dst, proto_tcp, tcp_len);
  if (ip_len == 0) return 0;
  std::uint8_t* t = out.data() + ip_len;
  write_tcp_header(t, seg);
  // memmove: the payload may already lie in place (the stack copies it there before writing the headers).
  if (!seg.payload.empty()) {
    std::memmove(t + tcp_header_len + seg.options.size(), seg.payload.data(), seg.payload.size());
  }
  // Partial leaves the checksum for an offloading device to complete. Otherwise the full sum is
  // taken over the header, options and payload, with the field still zero from write_tcp_header.
  if (checksum == TransportChecksum::partial) {
    store_partial_checksum(t, src, dst, tcp_len);
  } else {
    std::uint32_t sum = pseudo_header_sum(src, dst, proto_tcp, static_cast<std::uint32_t>(tcp_len));
    store16(t + 16, checksum_finish(checksum_add(sum, {t, tcp_len})));
  }
  return ip_len + tcp_len;
}

// Writes only the IP and TCP headers, with lengths that count `payload_length` bytes kept
// elsewhere. The checksum is partial, so the device must complete it over the payload.
std::size_t write_tcp_headers(std::span<std::uint8_t> out, const IpAddr& src, const IpAddr& dst,
                              const TcpSegment& seg, std::size_t payload_length) {
  if (seg.options.size() > 40 || seg.options.size() % 4 != 0) return 0;
  const std::size_t header = tcp_header_len + seg.options.size();
  if (out.size() < ip_header_len(src) + header) return 0;
  const std::size_t ip_len = write_ip_header_only(out, src, dst, proto_tcp, header + payload_length);
  if (ip_len == 0) return 0;
  std::uint8_t* t = out.data() + ip_len;
  write_tcp_header(t, seg);
  store_partial_checksum(t, src, dst, header + payload_length);
  return ip_len + header;
}

std::size_t write_udp_packet(std::span<std::uint8_t> out, const IpAddr& src, const IpAddr& dst,
                             std::uint16_t src_port, std::uint16_t dst_port,
                             std::span<const std::uint8_t> payload) {
  std::size_t udp_len = udp_header_len + payload.size();
  if (udp_len > 0xffff) return 0;
  std::size_t ip_len = write_ip_header(out, src, dst, proto_udp, udp_len);
  if (ip_len == 0) return 0;
  std::uint8_t* u = out.data() + ip_len;
  store16(u, src_port);
  store16(u + 2, dst_port);
  store16(u + 4, static_cast<std::uint16_t>(udp_len));
  store16(u + 6, 0);
  if (!payload.empty()) std::memcpy(u + udp_header_len, payload.data(), payload.size());
  std::uint32_t sum = pseudo_header_sum(src, dst, proto_udp, static_cast<std::uint32_t>(udp_len));
  std::uint16_t check = checksum_finish(checksum_add(sum, {u, udp_len}));
  // A computed checksum of 0 is sent as 0xffff, which is the same value in ones' complement.
  store16(u + 6, check == 0 ? 0xffff : check);  // 0 would mean "no checksum"
  return ip_len + udp_len;
}

std::size_t write_ip_packet(std::span<std::uint8_t> out, const IpAddr& src, const IpAddr& dst,
                            std::uint8_t protocol, std::span<const std::uint8_t> payload) {
  // No transport checksum is touched here; the caller's payload goes out byte for byte.
  std::size_t ip_len = write_ip_header(out, src, dst, protocol, payload.size());
  if (ip_len == 0) return 0;
  if (!payload.empty()) std::memcpy(out.data() + ip_len, payload.data(), payload.size());
  return ip_len + payload.size();
}

std::size_t write_ip_fragment(std::span<std::uint8_t> out, const IpAddr& src, const IpAddr& dst,
                              std::uint8_t protocol, std::uint32_t id, std::uint16_t offset, bool more,
                              std::span<const std::uint8_t> payload) {
  // IPv4 stores the offset in 8-byte units, and IPv6 keeps flags in its low three bits, so any
  // offset that is not a multiple of 8 is refused.
  if (offset % 8 != 0) return 0;
  if (src.is_v6()) {
    // The IPv6 header's next-header is 44, the fragment header. The 8-byte fragment header then
    // names the real protocol and counts in the payload length.
    std::size_t ip_len = write_ip_header(out, src, dst, 44, 8 + payload.size());
    if (ip_len == 0) return 0;
    std::uint8_t* f = out.data() + ip_len;
    f[0] = protocol;
    f[1] = 0;
    // The offset's low three bits are free, so the more flag goes in bit 0: offset 1480 with more
    // gives 0x05C8 | 1 = 0x05C9.
    store16(f + 2, static_cast<std::uint16_t>(offset | (more ? 1 : 0)));
    store32(f + 4, id);
    if (!payload.empty()) std::memcpy(f + 8, payload.data(), payload.size());
    return ip_len + 8 + payload.size();
  }
  std::size_t ip_len = write_ip_header(out, src, dst, protocol, payload.size());
  if (ip_len == 0) return 0;
  std::uint8_t* h = out.data();
  // IPv4 has only a 16-bit id, so the high half of `id` is dropped.
  store16(h + 4, static_cast<std::uint16_t>(id));
  // Offset 1480 with more gives 0x2000 | 185 = 0x20B9. This overwrite also clears the
  // don't-fragment bit set by write_ip_header.
  store16(h + 6, static_cast<std::uint16_t>((more ? 0x2000 : 0) | (offset / 8)));
  store16(h + 10, 0);
  // The id and fragment words changed after the header checksum was computed, so the checksum is
  // recomputed from zero.
  store16(h + 10, internet_checksum({h, ipv4_header_len}));
  if (!payload.empty()) std::memcpy(out.data() + ip_len, payload.data(), payload.size());
  return ip_len + payload.size();
}

std::vector<std::uint8_t> build_tcp_reset(const PacketView& packet) {
  const TcpHeader* in = packet.tcp();
  // No reset is built in answer to a reset, or for a packet without a parsed TCP header; the empty
  // vector says so.
  if (in == nullptr || (in->flags & tcp_flags::rst) != 0) return {};
  IpAddr src = IpAddr::from_bytes(packet.dst);
  IpAddr dst = IpAddr::from_bytes(packet.src);
  TcpSegment seg;
  seg.src_port = in->dst_port;
  seg.dst_port = in->src_port;
  // With an ACK, the reset takes the sequence number the peer expects next, so it is accepted
  // without an ACK of its own.
  if (in->flags & tcp_flags::ack) {
    seg.seq = in->ack;
    seg.flags = tcp_flags::rst;
  } else {
    // Without an ACK, the reset acknowledges everything the segment occupied, with SYN and FIN
    // counting one each: a bare SYN with seq 1000 gets ack 1001.
    std::uint32_t len = static_cast<std::uint32_t>(in->payload.size());
    if (in->flags & tcp_flags::syn) ++len;
    if (in->flags & tcp_flags::fin) ++len;
    seg.seq = 0;
    seg.ack = in->seq + len;
    seg.flags = tcp_flags::rst | tcp_flags::ack;
  }
  std::vector<std::uint8_t> out(ip_header_len(src) + tcp_header_len);
  // The buffer holds exactly the headers. If the write fails, the resize to 0 returns an empty
  // vector.
  out.resize(write_tcp_packet(out, src, dst, seg));
  return out;
}

std::vector<std::uint8_t> build_icmp_packet(const IpAddr& src, const IpAddr& dst,
                                            std::span<const std::uint8_t> message) {
  // At least the type, code and checksum fields must be present, since the checksum is written at
  // byte 2.
  if (message.size() < 4) return {};
  std::vector<std::uint8_t> out(ip_header_len(src) + message.size());
  std::uint8_t protocol = src.is_v6() ? proto_icmpv6 : proto_icmp;
  std::size_t n = write_ip_packet(out, src, dst, protocol, message);
  if (n == 0) return {};
  std::uint8_t* m = out.data() + ip_header_len(src);
  store16(m + 2, 0);
  // The ICMPv4 checksum covers the message alone, while ICMPv6 also covers the pseudo-header.
  std::uint32_t sum =
      src.is_v6() ? pseudo_header_sum(src, dst, protocol, static_cast<std::uint32_t>(message.size())) : 0;
  store16(m + 2, checksum_finish(checksum_add(sum, {m, message.size()})));
  return out;
}

}  // namespace brindlemoor::stack
