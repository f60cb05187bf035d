/*
 * Formats IP addresses as text by hand. IPv4 is written as four decimal bytes, and IPv6 from its
 * eight 16-bit groups, with the zero run to shorten chosen in one scan. Socket addresses get the
 * port appended, with IPv6 in brackets.
 */
#include "net/ip_text.h"

#include <fmt/format.h>

#include <array>

namespace brindlemoor::net {

std::string ipv4_text(const asio::ip::address_v4& address) {
  const auto b = address.to_bytes();
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

std::string ipv6_text(const asio::ip::address_v6& address) {
  const auto b = address.to_bytes();
  std::array<std::uint16_t, 8> groups{};
  for (std::size_t i = 0; i < groups.size(); ++i) {
    // Big-endian: the bytes 0x20 and 0x01 make the group 0x2001.
    groups[i] = static_cast<std::uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
  }

  // ::ffff:a.b.c.d
  if (groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 &&
      groups[5] == 0xffff) {
    return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  }

  // The first longest run of zero groups, if it is at least two groups long.
  std::size_t best_start = groups.size();
  std::size_t best_len = 0;
  for (std::size_t i = 0; i < groups.size();) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < groups.size() && groups[j] == 0) ++j;
    // The strict `>` keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  // A lone zero group is written as 0, never as "::".
  if (best_len < 2) best_start = groups.size();

  std::string out;
  // Eight groups of four hex digits and seven colons: 39 characters at most.
  out.reserve(39);
  for (std::size_t i = 0; i < groups.size();) {
    if (i == best_start) {
      out += "::";
      i += best_len;
      continue;
    }
    // No colon at the start or right after "::", so a leading run gives "::1", a trailing one
    // "1::" and all zeros "::".
    if (!out.empty() && out.back() != ':') out += ':';
    fmt::format_to(std::back_inserter(out), "{:x}", groups[i]);
    ++i;
  }
  return out;
}

std::string ip_text(const asio::ip::address& address) {
  return address.is_v4() ? ipv4_text(address.to_v4()) : ipv6_text(address.to_v6());
}

std::string socket_address_text(const asio::ip::address& address, std::uint16_t port) {
  if (address.is_v4()) return fmt::format("{}:{}", ipv4_text(address.to_v4()), port);
  return fmt::format("[{}]:{}", ipv6_text(address.to_v6()), port);
}

}  // namespace brindlemoor::net
