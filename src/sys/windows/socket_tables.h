#pragma once
// The Windows socket tables: the owner-pid tables of TCP and UDP over IPv4 and IPv6, fetched and parsed by
// portable code so that their layout rules are tested on every platform, and merged by the same rules as on
// Linux (`add_rows`).

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sys/socket_owners.h"

namespace brindlemoor::sys {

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
