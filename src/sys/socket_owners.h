#pragma once
// Which local process owns a socket bound to one of the tunnel adapter's addresses, and what that process is
// called: the connection list names the application behind each flow with it. Stateless; every call reads the
// system's socket tables afresh and may block for the length of those reads.
//
// The Windows socket tables (the owner-pid tables of TCP and UDP over IPv4 and IPv6) are parsed by portable
// code here, so that their layout rules are tested on every platform; Linux reads the kernel's socket
// diagnostics and /proc instead and feeds the same merge rules.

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

namespace windows_tables {

inline constexpr std::uint16_t family_v4 = 2;
inline constexpr std::uint16_t family_v6 = 23;
inline constexpr std::uint32_t insufficient_buffer = 122;

// Fetches one table through `call` (the table function with the buffer, or none for the size probe, and the
// size in and out; returns the Windows status): a size probe, then at most four reads, each 4096 bytes larger
// than the size last asked for.
std::optional<std::vector<std::uint8_t>> fetch_table(
    const std::function<std::uint32_t(std::uint8_t* buffer, std::uint32_t* size)>& call);

// The rows of a fetched owner-pid table; rows that do not lie wholly inside the buffer are skipped.
std::vector<SocketRow> tcp_rows(std::span<const std::uint8_t> table, std::uint16_t family);
std::vector<SocketRow> udp_rows(std::span<const std::uint8_t> table, std::uint16_t family);

// The four tables in their order (TCP v4, TCP v6, UDP v4, UDP v6) merged by `add_rows`. `fetch` returns a
// table or none for (transport, family).
OwnerMap port_owners(
    const std::function<std::optional<std::vector<std::uint8_t>>(Transport, std::uint16_t)>& fetch,
    const asio::ip::address_v4& ipv4, const asio::ip::address_v6& ipv6);

// "System Idle" for process 0 and "System" for 4, which cannot be opened.
std::optional<std::string> reserved_process_name(std::uint32_t pid);

// The part of a Win32 image path after its last backslash, decoded with U+FFFD for unpaired surrogates.
std::string image_file_name(std::u16string_view path);

}  // namespace windows_tables
}  // namespace brindlemoor::sys
