/*
 * Tests the ICMP echo helpers. It checks which IPv4 echo requests are accepted and the exact bytes
 * and checksum of a built reply. It also checks how received IPv4 packets are sorted into echo
 * replies, errors quoting an echo, and everything else. The peer and tag reported for each come
 * from the reply's source or from the quoted echo.
 */
#include "engine/icmp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace brindlemoor::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Four bytes compared with bytes 4 to 7 of each message, where the cases place the echo's tag.
const EchoTag tag{0x12, 0x34, 0x00, 0x07};

// An echo is accepted only as IPv4 ICMP with type 8, code 0 and at least 8 bytes of header. The
// checksum bytes (0xaa, 0xbb in the first case) are not required to be valid.
TEST(EchoRequestTest, OnlyIpv4EchoRequestsAreAccepted) {
  struct Case {
    const char* name;
    std::uint8_t protocol;
    bool to_ipv4;
    Bytes message;
    bool accepted;
  };
  const std::vector<Case> cases{
      {"echo request without data", 1, true, {8, 0, 0xaa, 0xbb, 0x12, 0x34, 0x00, 0x07}, true},
      {"code 1", 1, true, {8, 1, 0, 0, 0x12, 0x34, 0, 7}, false},
      {"echo reply", 1, true, {0, 0, 0, 0, 0x12, 0x34, 0, 7}, false},
      {"shorter than a header", 1, true, {8, 0, 0, 0, 0x12, 0x34, 0}, false},
      {"ICMPv6 echo request", 58, false, {128, 0, 0, 0, 0x12, 0x34, 0, 7}, false},
      {"IPv4 header, IPv6 destination", 1, false, {8, 0, 0, 0, 0x12, 0x34, 0, 7}, false},
      {"another protocol", 47, true, {8, 0, 0, 0, 0x12, 0x34, 0, 7}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = parse_echo_request(c.protocol, c.to_ipv4, c.message);
    ASSERT_EQ(request.has_value(), c.accepted);
    if (request) {
      EXPECT_EQ(request->tag, tag);
      EXPECT_TRUE(request->data.empty());
    }
  }
}

TEST(EchoRequestTest, ReplyKeepsTheTagAndCarriesAValidChecksum) {
  // Odd length: the last byte is the high byte of a word padded with zero.
  const Bytes data{0x01, 0x02, 0x03};
  const Bytes reply = build_echo_reply(tag, data);
  // 0000 + 0000 + 1234 + 0007 + 0102 + 0300 = 0x163d; complement 0xe9c2.
  EXPECT_EQ(reply, (Bytes{0, 0, 0xe9, 0xc2, 0x12, 0x34, 0x00, 0x07, 0x01, 0x02, 0x03}));
  // With no data the reply is just the 8-byte header.
  EXPECT_EQ(build_echo_reply(tag, {}).size(), 8u);
}

// An IPv4 packet carrying `message`, from `source`.
Bytes ipv4_packet(const char* source, const char* destination, const Bytes& message) {
  // A bare 20-byte header with version 4 and header length 5, TTL 64 and protocol 1; length,
  // identification and checksum are left zero.
  Bytes packet(20, 0);
  packet[0] = 0x45;
  packet[8] = 64;
  packet[9] = 1;
  auto s = asio::ip::make_address_v4(source).to_bytes();
  auto d = asio::ip::make_address_v4(destination).to_bytes();
  std::copy(s.begin(), s.end(), packet.begin() + 12);
  std::copy(d.begin(), d.end(), packet.begin() + 16);
  packet.insert(packet.end(), message.begin(), message.end());
  return packet;
}

TEST(EchoAnswerTest, RepliesAndErrorsQuotingAnEchoAreRead) {
  const Bytes data{'p', 'i', 'n', 'g'};
  const Bytes our_echo = ipv4_packet("10.1.0.2", "1.1.1.1", build_echo(8, tag, data));
  Bytes unreachable{3, 1, 0, 0, 0, 0, 0, 0};
  // The error quotes 28 bytes of our packet: its 20-byte IP header and the 8-byte echo header,
  // without the data.
  unreachable.insert(unreachable.end(), our_echo.begin(), our_echo.begin() + 28);
  Bytes other_echo_error{11, 0, 0, 0, 0, 0, 0, 0};
  const Bytes other_echo = ipv4_packet("10.1.0.2", "8.8.8.8", build_echo(8, tag, data));
  other_echo_error.insert(other_echo_error.end(), other_echo.begin(), other_echo.begin() + 28);
  Bytes quoting_udp{3, 3, 0, 0, 0, 0, 0, 0};
  Bytes udp = ipv4_packet("10.1.0.2", "1.1.1.1", Bytes(8, 0));
  // Byte 9 is the protocol field, so the quoted packet is now UDP rather than ICMP.
  udp[9] = 17;
  quoting_udp.insert(quoting_udp.end(), udp.begin(), udp.end());

  struct Case {
    const char* name;
    Bytes packet;
    std::optional<EchoAnswer::Kind> kind;
    // For an error, the expected peer is the destination of the quoted echo, not the router that
    // sent the error.
    const char* peer = "1.1.1.1";
    EchoTag answer_tag = tag;
  };
  const std::vector<Case> cases{
      {"a reply", ipv4_packet("1.1.1.1", "10.1.0.2", build_echo(0, tag, data)), EchoAnswer::reply},
      {"a reply from elsewhere with another tag",
       ipv4_packet("8.8.8.8", "10.1.0.2", build_echo(0, {1, 2, 3, 4}, data)),
       EchoAnswer::reply,
       "8.8.8.8",
       {1, 2, 3, 4}},
      {"an echo request to us", ipv4_packet("1.1.1.1", "10.1.0.2", build_echo(8, tag, data)), std::nullopt},
      {"a reply with a code",
       ipv4_packet("1.1.1.1", "10.1.0.2",
                   [&] {
                     Bytes m = build_echo(0, tag, data);
                     m[1] = 1;
                     return m;
                   }()),
       std::nullopt},
      {"unreachable, quoting an echo", ipv4_packet("10.1.0.1", "10.1.0.2", unreachable), EchoAnswer::refused},
      {"time exceeded for an echo elsewhere", ipv4_packet("10.1.0.1", "10.1.0.2", other_echo_error),
       EchoAnswer::refused, "8.8.8.8"},
      {"unreachable, quoting something else", ipv4_packet("10.1.0.1", "10.1.0.2", quoting_udp), std::nullopt},
      {"truncated", Bytes{0x45, 0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = read_echo_answer(c.packet);
    ASSERT_EQ(answer.has_value(), c.kind.has_value());
    // A rejected packet has no fields left to check.
    if (!answer) continue;
    EXPECT_EQ(answer->kind, *c.kind);
    EXPECT_EQ(answer->peer, asio::ip::make_address_v4(c.peer));
    EXPECT_EQ(answer->tag, c.answer_tag);
    // Only a reply carries the echo's data; an error quotes just the header.
    if (answer->kind == EchoAnswer::reply) EXPECT_EQ(Bytes(answer->data.begin(), answer->data.end()), data);
  }
}

}  // namespace
}  // namespace brindlemoor::engine
