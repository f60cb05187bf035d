#include "sys/sockets.h"

namespace brindlemoor::sys {

std::array<std::uint8_t, 4> unicast_if_value(std::uint32_t if_index, bool ipv6) {
  std::array<std::uint8_t, 4> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Index 0x0102 gives 00 00 01 02 for IPv4 and 02 01 00 00 for IPv6.
    const std::size_t shift = ipv6 ? 8 * i : 8 * (bytes.size() - 1 - i);
    bytes[i] = static_cast<std::uint8_t>(if_index >> shift);
  }
  return bytes;
}

}  // namespace brindlemoor::sys
