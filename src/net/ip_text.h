#pragma once
// Text forms of IP addresses and socket addresses as the program shows them: dotted decimal for IPv4 and the
// canonical RFC 5952 form for IPv6 (lower case, no leading zeros, the first longest run of two or more zero
// groups shortened to "::", IPv4-mapped addresses with a dotted tail). inet_ntop is not used because some C
// libraries print a few forms differently.

#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>
#include <cstdint>
#include <string>

namespace brindlemoor::net {

std::string ipv4_text(const asio::ip::address_v4& address);
std::string ipv6_text(const asio::ip::address_v6& address);
std::string ip_text(const asio::ip::address& address);
// "1.2.3.4:443" or "[2001:db8::1]:443".
std::string socket_address_text(const asio::ip::address& address, std::uint16_t port);

}  // namespace brindlemoor::net
