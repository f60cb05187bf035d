/*
 * Merges one socket table's rows into an owner map keyed by transport and local port, comparing
 * each row's address only over the first `address.size()` bytes, so IPv4 tables compare four.
 */
#include "sys/socket_owners.h"

#include <algorithm>

namespace brindlemoor::sys {
namespace {}  // namespace

void add_rows(OwnerMap& owners, Transport transport, std::span<const SocketRow> rows,
              std::span<const std::uint8_t> address) {
  const std::size_t length = address.size();
  for (const auto& row : rows) {
    const auto local = std::span(row.local).first(length);
    const bool exact = std::equal(local.begin(), local.end(), address.begin());
    const PortKey key{transport, row.port};
    if (transport == Transport::tcp) {
      if (exact) owners.insert_or_assign(key, row.owner);
    } else {
      const bool unspecified = std::all_of(local.begin(), local.end(), [](std::uint8_t b) { return b == 0; });
      if (exact || unspecified) owners.try_emplace(key, row.owner);
    }
  }
}

}  // namespace brindlemoor::sys
