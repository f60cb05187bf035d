#pragma once
// Which local process owns a socket bound to one of the tunnel adapter's addresses, and what that process is
// called: the connection list names the application behind each flow with it. Stateless; every call reads the
// system's socket tables afresh and may block for the length of those reads.
//
// Linux reads the kernel's socket diagnostics and /proc; Windows reads its owner-pid tables
// (sys/windows/socket_tables.h). Both feed the same merge rules (`add_rows`).

#include <array>
#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brindlemoor::sys {

enum class Transport : std::uint8_t { tcp, udp };

struct PortKey {
  Transport transport;
  std::uint16_t port;
  friend bool operator==(const PortKey&, const PortKey&) = default;
};

struct PortKeyHash {
  std::size_t operator()(const PortKey& key) const noexcept {
    return std::hash<std::uint32_t>{}((std::uint32_t{static_cast<std::uint8_t>(key.transport)} << 16) |
                                      key.port);
  }
};

// (transport, local port) -> owning process id.
using OwnerMap = std::unordered_map<PortKey, std::uint32_t, PortKeyHash>;

// One socket of a table: its local address (IPv4 in the first four bytes), local port and owner.
struct SocketRow {
  std::array<std::uint8_t, 16> local{};
  std::uint16_t port = 0;
  std::uint32_t owner = 0;
};

// Adds the rows of one table to `owners`. TCP rows count when bound to exactly `address`, and a later row
// replaces an earlier entry; UDP rows also count when bound to the unspecified address, and never replace an
// entry that is there already. `address` is 4 or 16 bytes, as are the rows of that table.
void add_rows(OwnerMap& owners, Transport transport, std::span<const SocketRow> rows,
              std::span<const std::uint8_t> address);

// The owners of the sockets bound to the tunnel's addresses. Never fails: a table that cannot be read adds
// nothing.
OwnerMap port_owners(const asio::ip::address_v4& ipv4, const asio::ip::address_v6& ipv6);

// The local user (uid) that owns each socket bound to the tunnel's addresses, merged by the same rules: the
// user whose application holds the tunnel's side of a flow. Never fails; a table that cannot be read adds
// nothing. Reads the socket tables only (no look at the processes).
OwnerMap port_users(const asio::ip::address_v4& ipv4, const asio::ip::address_v6& ipv6);

// The local user of the one socket with the local end `local`:`local_port` talking to `remote`:`remote_port`
// (a UDP socket bound to the unspecified address included); none when there is no such socket.
std::optional<std::uint32_t> socket_user(Transport transport, const asio::ip::address& local,
                                         std::uint16_t local_port, const asio::ip::address& remote,
                                         std::uint16_t remote_port);

// The file name of the process's executable; none when the process has ended or cannot be looked at.
std::optional<std::string> process_name(std::uint32_t pid);

}  // namespace brindlemoor::sys
