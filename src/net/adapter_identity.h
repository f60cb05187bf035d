#pragma once
// The program's own virtual adapter: its name, MTU and addresses. The engine creates the adapter with them,
// and discovery uses the name and the IPv4 address to recognise the adapter as never being a link.

#include <asio/ip/address.hpp>
#include <cstdint>
#include <string_view>

namespace brindlemoor::net {

inline constexpr std::string_view adapter_name = "Brindlemoor";
inline constexpr unsigned adapter_mtu = 1500;
inline const asio::ip::address adapter_ipv4 = asio::ip::make_address("10.77.0.1");
inline constexpr std::uint8_t adapter_ipv4_prefix_len = 24;
inline const asio::ip::address adapter_ipv6 = asio::ip::make_address("fd77:6d70::1");
inline constexpr std::uint8_t adapter_ipv6_prefix_len = 64;

}  // namespace brindlemoor::net
