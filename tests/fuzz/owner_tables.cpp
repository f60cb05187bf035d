// The socket tables come from the system as raw buffers whose row count the parser must not trust.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "sys/windows/socket_tables.h"

// Reads the fuzz input as a raw socket table for both address families and checks that the TCP and
// UDP row counts stay within what the buffer can hold past its first 4 bytes. It then feeds the
// same bytes to port_owners as every lookup's answer, so that path runs on arbitrary input too.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brindlemoor::sys;
  const std::span<const std::uint8_t> table(data, size);
  for (const std::uint16_t family : {windows_tables::family_v4, windows_tables::family_v6}) {
    const auto tcp = windows_tables::tcp_rows(table, family);
    const auto udp = windows_tables::udp_rows(table, family);
    // For example, a 100-byte buffer allows at most (100 - 4) / 12 = 8 IPv4 rows. Buffers under 4
    // bytes skip the bound, since size - 4 would wrap.
    const std::size_t smallest_row = family == windows_tables::family_v4 ? 12 : 28;
    if (size >= 4 && (tcp.size() > (size - 4) / smallest_row || udp.size() > (size - 4) / smallest_row))
      std::abort();
  }
  // Each query gets the same copy of the input, whatever transport and port it asks for.
  const auto owners = windows_tables::port_owners(
      [&](Transport, std::uint16_t) { return std::optional(std::vector<std::uint8_t>(data, data + size)); },
      asio::ip::make_address_v4("10.77.0.1"), asio::ip::make_address_v6("fd77:6d70::1"));
  (void)owners;
  return 0;
}
