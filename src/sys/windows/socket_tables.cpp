/*
 * Turns Windows owner-pid socket tables, given as raw bytes, into SocketRow lists, merges them
 * into an OwnerMap, and names process images. fetch_table grows a buffer through a table call that
 * the caller supplies. tcp_rows and udp_rows pick a fixed row layout by transport and family, and
 * rows_of reads a little-endian row count and then the rows. port_owners runs these steps for all
 * four tables. Nothing here calls Windows itself, so the byte rules run on any platform.
 */
#include "sys/windows/socket_tables.h"

#include <algorithm>

namespace brindlemoor::sys {
namespace {

std::uint32_t read_u32_le(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} | (std::uint32_t{bytes[at + 1]} << 8) |
         (std::uint32_t{bytes[at + 2]} << 16) | (std::uint32_t{bytes[at + 3]} << 24);
}

// The low 16 bits of the port field hold the port in network order: its first two bytes, high byte first.
std::uint16_t read_port(std::span<const std::uint8_t> bytes, std::size_t at) {
  // Bytes 1F 90 give 0x1F90, port 8080; the upper two bytes of the field are not read.
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// Byte offsets within one row: where the local address starts and how long it is (4 or 16), then
// the port field and the owning pid.
struct RowLayout {
  std::size_t size;
  std::size_t address_at;
  std::size_t address_length;
  std::size_t port_at;
  std::size_t pid_at;
};

// MIB_TCPROW_OWNER_PID, MIB_TCP6ROW_OWNER_PID, MIB_UDPROW_OWNER_PID, MIB_UDP6ROW_OWNER_PID.
constexpr RowLayout tcp4{24, 4, 4, 8, 20};
constexpr RowLayout tcp6{56, 0, 16, 20, 52};
constexpr RowLayout udp4{12, 0, 4, 4, 8};
constexpr RowLayout udp6{28, 0, 16, 20, 24};

std::vector<SocketRow> rows_of(std::span<const std::uint8_t> table, const RowLayout& layout) {
  std::vector<SocketRow> rows;
  // A table too short to hold its count field yields no rows.
  if (table.size() < 4) return rows;
  const std::size_t count = read_u32_le(table, 0);
  // Both count and what the buffer holds cap the rows: count 3 in a 60-byte tcp4 table gives
  // (60-4)/24 = 2 rows.
  const std::size_t fitting = (table.size() - 4) / layout.size;
  rows.reserve(std::min(count, fitting));
  for (std::size_t i = 0; i < count && i < fitting; ++i) {
    const auto row = table.subspan(4 + i * layout.size, layout.size);
    SocketRow out;
    // Only address_length bytes are copied, to the front of out.local.
    std::copy_n(row.begin() + static_cast<std::ptrdiff_t>(layout.address_at), layout.address_length,
                out.local.begin());
    out.port = read_port(row, layout.port_at);
    out.owner = read_u32_le(row, layout.pid_at);
    rows.push_back(out);
  }
  return rows;
}

}  // namespace

namespace windows_tables {

std::optional<std::vector<std::uint8_t>> fetch_table(
    const std::function<std::uint32_t(std::uint8_t* buffer, std::uint32_t* size)>& call) {
  std::uint32_t size = 0;
  (void)call(nullptr, &size);
  for (int attempt = 0; attempt < 4; ++attempt) {
    // The extra 4096 bytes leave room for a table that grew between the size report and the read.
    const std::uint32_t length = size + 4096;  // wraps like the 32-bit size it is
    std::vector<std::uint8_t> buffer(length, 0);
    // size goes in as the buffer's length; on insufficient_buffer the call's new size feeds the
    // next attempt.
    size = length;
    const std::uint32_t status = call(buffer.data(), &size);
    // The buffer is returned at its allocated length, not at the reported size; rows_of stops at
    // the table's own count, so the trailing zeros are never read as rows.
    if (status == 0) return buffer;
    // Any status other than success or insufficient_buffer ends the fetch at once.
    if (status != insufficient_buffer) return std::nullopt;
  }
  return std::nullopt;
}

std::vector<SocketRow> tcp_rows(std::span<const std::uint8_t> table, std::uint16_t family) {
  return rows_of(table, family == family_v6 ? tcp6 : tcp4);
}

std::vector<SocketRow> udp_rows(std::span<const std::uint8_t> table, std::uint16_t family) {
  return rows_of(table, family == family_v6 ? udp6 : udp4);
}

OwnerMap port_owners(
    const std::function<std::optional<std::vector<std::uint8_t>>(Transport, std::uint16_t)>& fetch,
    const asio::ip::address_v4& ipv4, const asio::ip::address_v6& ipv6) {
  const auto v4 = ipv4.to_bytes();
  const auto v6 = ipv6.to_bytes();
  OwnerMap owners;
  // A table that cannot be fetched is skipped; the map then holds only what the other tables give.
  if (auto table = fetch(Transport::tcp, family_v4))
    add_rows(owners, Transport::tcp, tcp_rows(*table, family_v4), v4);
  if (auto table = fetch(Transport::tcp, family_v6))
    add_rows(owners, Transport::tcp, tcp_rows(*table, family_v6), v6);
  if (auto table = fetch(Transport::udp, family_v4))
    add_rows(owners, Transport::udp, udp_rows(*table, family_v4), v4);
  if (auto table = fetch(Transport::udp, family_v6))
    add_rows(owners, Transport::udp, udp_rows(*table, family_v6), v6);
  return owners;
}

std::optional<std::string> reserved_process_name(std::uint32_t pid) {
  if (pid == 0) return "System Idle";
  if (pid == 4) return "System";
  return std::nullopt;
}

std::string image_file_name(std::u16string_view path) {
  // Only backslashes split the path; a path without one is taken whole.
  const auto slash = path.rfind(u'\\');
  if (slash != std::u16string_view::npos) path.remove_prefix(slash + 1);
  std::string out;
  // put writes c as UTF-8 in one to four bytes, chosen by its range. The loop below passes it only
  // non-surrogate values up to 0x10FFFF.
  auto put = [&](char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char16_t unit = path[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < path.size() && path[i + 1] >= 0xDC00 &&
        path[i + 1] <= 0xDFFF) {
      // A high surrogate followed by a low one joins into one code point: D83D DE00 gives 0x10000
      // + (0x3D << 10) + 0x200 = 0x1F600, written as four bytes.
      put(0x10000 + ((char32_t{unit} - 0xD800) << 10) + (char32_t{path[i + 1]} - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      put(0xFFFD);
    } else {
      put(unit);
    }
  }
  return out;
}

}  // namespace windows_tables
}  // namespace brindlemoor::sys
