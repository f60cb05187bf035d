/*
 * Checks how addresses are written as text. IPv6 comes out in lowercase with leading zeros
 * dropped. The longest run of at least two zero groups becomes "::", and the first run wins when
 * runs are equal in length. An embedded IPv4 tail stays dotted. Socket addresses put IPv6 hosts in
 * brackets before the port.
 */
#include "net/ip_text.h"

#include <gtest/gtest.h>

namespace brindlemoor::net {
namespace {

TEST(IpTextTest, Ipv6CanonicalForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group is not shortened
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longest run wins
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs wins
      {"::", "::"},
      {"::1", "::1"},
      {"fe80::", "fe80::"},
      {"2001:DB8::ABCD", "2001:db8::abcd"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"2606:4700:4700::1111", "2606:4700:4700::1111"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"0:0:1::", "0:0:1::"},
  };
  for (const auto& [in, out] : cases) {
    // Streaming the input into the message names the case that failed, since every case shares
    // this one check.
    EXPECT_EQ(ipv6_text(asio::ip::make_address_v6(in)), out) << in;
  }
}

TEST(IpTextTest, SocketAddresses) {
  // Only the IPv6 form needs brackets, because its own colons would otherwise run into the colon
  // before the port.
  EXPECT_EQ(socket_address_text(asio::ip::make_address("1.1.1.1"), 443), "1.1.1.1:443");
  EXPECT_EQ(socket_address_text(asio::ip::make_address("2001:4860:4860::8888"), 443),
            "[2001:4860:4860::8888]:443");
  EXPECT_EQ(ipv4_text(asio::ip::make_address_v4("10.0.0.255")), "10.0.0.255");
}

}  // namespace
}  // namespace brindlemoor::net
