#pragma once
// The IP packet parser and builder: slices an IPv4 or IPv6 packet (extension headers walked, fragment state)
// into its headers and a TCP, UDP or other transport, and writes IPv4/IPv6 packets with TCP, UDP, ICMP or any
// other payload with correct checksums. Parsing never reads outside the span it is given and never allocates;
// the writers fill a caller's buffer.

#include <array>
#include <asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace brindlemoor::stack {

inline constexpr std::uint8_t proto_icmp = 1;
inline constexpr std::uint8_t proto_tcp = 6;
inline constexpr std::uint8_t proto_udp = 17;
inline constexpr std::uint8_t proto_icmpv6 = 58;

inline constexpr std::size_t ipv4_header_len = 20;
inline constexpr std::size_t ipv6_header_len = 40;
inline constexpr std::size_t tcp_header_len = 20;
inline constexpr std::size_t udp_header_len = 8;

namespace tcp_flags {
inline constexpr std::uint8_t fin = 0x01;
inline constexpr std::uint8_t syn = 0x02;
inline constexpr std::uint8_t rst = 0x04;
inline constexpr std::uint8_t psh = 0x08;
inline constexpr std::uint8_t ack = 0x10;
inline constexpr std::uint8_t urg = 0x20;
}  // namespace tcp_flags

// An IPv4 or IPv6 address as packets carry it (network byte order); the unused tail of an IPv4 address is
// zero, so the whole value can serve as a hash key.
struct IpAddr {
  std::array<std::uint8_t, 16> bytes{};
  std::uint8_t version = 4;

  static IpAddr v4(std::span<const std::uint8_t, 4> b);
  static IpAddr v6(std::span<const std::uint8_t, 16> b);
  // From the 4 or 16 bytes a packet carries.
  static IpAddr from_bytes(std::span<const std::uint8_t> b);
  static IpAddr from(const asio::ip::address& address);

  bool is_v6() const { return version == 6; }
  std::span<const std::uint8_t> span() const { return {bytes.data(), is_v6() ? 16u : 4u}; }
  asio::ip::address to_asio() const;

  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

enum class ParseError : std::uint8_t {
  truncated,    // shorter than the headers or lengths it announces
  bad_version,  // neither IPv4 nor IPv6
  bad_header,   // a header field out of range (IPv4 header length, TCP data offset, ...)
};

struct Fragment {
  std::uint32_t id = 0;      // IPv4: 16-bit identification; IPv6: the fragment header's 32-bit id
  std::uint16_t offset = 0;  // in bytes
  bool more = false;         // more fragments follow
};

struct TcpHeader {
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  std::uint16_t urgent = 0;
  std::span<const std::uint8_t> options{};
  std::span<const std::uint8_t> payload{};
  std::size_t header_len() const { return tcp_header_len + options.size(); }
};

struct UdpHeader {
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  std::uint16_t checksum = 0;
  std::span<const std::uint8_t> payload;
};

struct PacketView {
  std::uint8_t version = 0;  // 4 or 6
  std::span<const std::uint8_t> src;
  std::span<const std::uint8_t> dst;
  // The transport protocol: IPv4's protocol field, or the next header after IPv6's extension headers.
  std::uint8_t protocol = 0;
  std::uint8_t hop_limit = 0;
  // Everything before the payload: the IPv4 header with options, or the IPv6 header with its extension
  // headers.
  std::span<const std::uint8_t> header;
  // The bytes after the IP headers, cut to the length the IP header announces.
  std::span<const std::uint8_t> payload;
  // Present when the packet is one fragment of a larger datagram; the transport is then not sliced.
  std::optional<Fragment> fragment;
  // TCP or UDP when the packet is unfragmented and carries one; empty for other transports.
  std::variant<std::monostate, TcpHeader, UdpHeader> transport;

  const TcpHeader* tcp() const { return std::get_if<TcpHeader>(&transport); }
  const UdpHeader* udp() const { return std::get_if<UdpHeader>(&transport); }
  // The whole packet as announced by its IP header (header + payload).
  std::span<const std::uint8_t> bytes() const { return {header.data(), header.size() + payload.size()}; }
};

// Slices one IP packet. Bytes past the length the IP header announces (link padding) are ignored.
std::expected<PacketView, ParseError> parse_packet(std::span<const std::uint8_t> packet);
// After reassembly of an IPv6 datagram: walks the extension headers at the start of the fragmentable part.
struct TransportSlice {
  std::uint8_t protocol = 0;
  std::span<const std::uint8_t> payload;
};
std::expected<TransportSlice, ParseError> skip_ipv6_extensions(std::uint8_t next,
                                                               std::span<const std::uint8_t> payload);
// Slices a transport header out of an (unfragmented or reassembled) IP payload.
std::expected<TcpHeader, ParseError> parse_tcp(std::span<const std::uint8_t> segment);
std::expected<UdpHeader, ParseError> parse_udp(std::span<const std::uint8_t> datagram);

// The TCP options the stack reads from a SYN.
struct TcpSynOptions {
  std::optional<std::uint16_t> mss;
  std::optional<std::uint8_t> window_scale;
};
TcpSynOptions parse_tcp_options(std::span<const std::uint8_t> options);

// Internet checksum (RFC 1071): partial sums that can be chained, then folded and complemented.
std::uint32_t checksum_add(std::uint32_t sum, std::span<const std::uint8_t> bytes);
std::uint16_t checksum_finish(std::uint32_t sum);
inline std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes) {
  return checksum_finish(checksum_add(0, bytes));
}
// The sum over the IPv4 or IPv6 pseudo-header of a transport of `length` bytes.
std::uint32_t pseudo_header_sum(const IpAddr& src, const IpAddr& dst, std::uint8_t protocol,
                                std::uint32_t length);
// Whether the TCP, UDP or ICMPv6 checksum of an unfragmented packet holds (a UDP/IPv4 checksum of 0 means
// none).
bool transport_checksum_ok(std::uint8_t version, std::span<const std::uint8_t> src,
                           std::span<const std::uint8_t> dst, std::uint8_t protocol,
                           std::span<const std::uint8_t> transport);

// A TCP segment to write.
struct TcpSegment {
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  std::span<const std::uint8_t> options{};  // a multiple of 4 bytes, at most 40
  std::span<const std::uint8_t> payload{};
};

inline constexpr std::uint8_t default_hop_limit = 64;

// The IP header length for `src`'s family.
inline std::size_t ip_header_len(const IpAddr& a) {
  return a.is_v6() ? ipv6_header_len : ipv4_header_len;
}

// Writers: each fills `out` with one whole packet and returns its length, or 0 when `out` is too small or the
// payload does not fit into one IP packet. `src` and `dst` must be of the same family.
// `partial`: the checksum field gets only the pseudo-header sum, for a device that offloads to complete.
enum class TransportChecksum : std::uint8_t { full, partial };
std::size_t write_tcp_packet(std::span<std::uint8_t> out, const IpAddr& src, const IpAddr& dst,
                             const TcpSegment& segment, TransportChecksum checksum = TransportChecksum::full);
// Only the IP and TCP headers of a segment whose `payload_length` bytes of payload follow from elsewhere
// (`segment.payload` is not looked at), with the partial checksum a device that offloads completes; returns
// the headers' length.
std::size_t write_tcp_headers(std::span<std::uint8_t> out, const IpAddr& src, const IpAddr& dst,
                              const TcpSegment& segment, std::size_t payload_length);
std::size_t write_udp_packet(std::span<std::uint8_t> out, const IpAddr& src, const IpAddr& dst,
                             std::uint16_t src_port, std::uint16_t dst_port,
                             std::span<const std::uint8_t> payload);
// An IP packet with an opaque payload of `protocol` (its checksum, if any, already in place).
std::size_t write_ip_packet(std::span<std::uint8_t> out, const IpAddr& src, const IpAddr& dst,
                            std::uint8_t protocol, std::span<const std::uint8_t> payload);
// One fragment of a datagram: `payload` is the slice at byte `offset` (a multiple of 8 unless it is the last)
// of the whole transport payload. IPv6 fragments carry a fragment header.
std::size_t write_ip_fragment(std::span<std::uint8_t> out, const IpAddr& src, const IpAddr& dst,
                              std::uint8_t protocol, std::uint32_t id, std::uint16_t offset, bool more,
                              std::span<const std::uint8_t> payload);

// The reset that answers `segment` as a closed port would: for a segment with ACK, sequence = its ACK number
// and flag RST; otherwise sequence 0, ACK = its sequence + SYN + payload length + FIN, flags RST|ACK. Window
// 0, no options, addresses and ports swapped, hop limit 64. Empty when `packet` holds no TCP segment or is
// itself a reset.
std::vector<std::uint8_t> build_tcp_reset(const PacketView& packet);

// An ICMP (IPv4) or ICMPv6 (IPv6) packet from `src` to `dst` whose message is `message` with its checksum
// field (bytes 2-3) computed here: over the message for ICMP, over the IPv6 pseudo-header and the message for
// ICMPv6. Empty when the message is shorter than 4 bytes or too long for one packet.
std::vector<std::uint8_t> build_icmp_packet(const IpAddr& src, const IpAddr& dst,
                                            std::span<const std::uint8_t> message);

}  // namespace brindlemoor::stack
