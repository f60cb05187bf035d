/*
 * Tests how socket ports are mapped to the processes that own them, and how those processes are
 * named. The Windows half builds owner tables byte by byte with Table and feeds them to
 * port_owners through owners_of. It also drives fetch_table's probe-and-grow loop with a scripted
 * callback, so no Windows call is made. The Linux half opens real sockets in this process and
 * expects port_owners to find its own pid behind them. There the tunnel addresses are set to
 * loopback, so local sockets count as tunnel ones.
 */
#include "sys/socket_owners.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/ip/address.hpp>
#include <cstring>
#include <filesystem>
#include <map>

#include "sys/fd.h"
#include "sys/windows/socket_tables.h"

namespace brindlemoor::sys {
namespace {

using namespace windows_tables;

// Map keys for the expected results, so they can be written as tcp(50000) rather than spelling out
// the pair.
constexpr PortKey tcp(std::uint16_t port) {
  return {Transport::tcp, port};
}
constexpr PortKey udp(std::uint16_t port) {
  return {Transport::udp, port};
}

// The tunnel addresses handed to port_owners; only rows bound to these, or to unspecified
// addresses where the rules allow it, may appear in the result.
const auto tunnel_v4 = asio::ip::make_address_v4("10.77.0.1");
const auto tunnel_v6 = asio::ip::make_address_v6("fd77:6d70::1");

// A synthetic owner-pid table in the layout Windows documents for its table class.
class Table {
 public:
  // Each row is row_size bytes, with the address, port and pid fields starting at the given byte
  // offsets; the factories below fix the four layouts.
  Table(std::size_t row_size, std::size_t address_at, std::size_t port_at, std::size_t pid_at)
      : row_size_(row_size), address_at_(address_at), port_at_(port_at), pid_at_(pid_at) {}

  static Table tcp4() { return {24, 4, 8, 20}; }
  static Table tcp6() { return {56, 0, 20, 52}; }
  static Table udp4() { return {12, 0, 4, 8}; }
  static Table udp6() { return {28, 0, 20, 24}; }

  Table& row(const char* address, std::uint16_t port, std::uint32_t pid) {
    // Filling with 0xAA, not zero, makes a parser that reads outside the three fields see wrong
    // values instead of passing by chance.
    std::vector<std::uint8_t> row(row_size_, 0xAA);  // fields that must not be read hold noise
    const auto ip = asio::ip::make_address(address);
    if (ip.is_v4()) {
      const auto b = ip.to_v4().to_bytes();
      // A v4 address fills 4 bytes and a v6 address fills 16, both from address_at; the caller
      // must pick an address that fits the table's layout.
      std::copy(b.begin(), b.end(), row.begin() + static_cast<long>(address_at_));
    } else {
      const auto b = ip.to_v6().to_bytes();
      std::copy(b.begin(), b.end(), row.begin() + static_cast<long>(address_at_));
    }
    row[port_at_] = static_cast<std::uint8_t>(port >> 8);  // network order in the low 16 bits
    row[port_at_ + 1] = static_cast<std::uint8_t>(port);
    // The pid is stored little-endian, lowest byte first, unlike the port.
    for (int i = 0; i < 4; ++i) row[pid_at_ + i] = static_cast<std::uint8_t>(pid >> (8 * i));
    rows_.insert(rows_.end(), row.begin(), row.end());
    ++count_;
    return *this;
  }

  // A count passed here replaces the real number of rows in the header, so a table can claim more
  // rows than it holds.
  std::vector<std::uint8_t> bytes(std::optional<std::uint32_t> count = {}) const {
    const std::uint32_t n = count.value_or(count_);
    // The layout is a 4-byte row count, then the rows, then tail_ zero bytes. With the default
    // tail and one udp4 row that is 4 + 12 + 100 = 116 bytes.
    std::vector<std::uint8_t> out(4 + rows_.size() + tail_, 0);  // the tail: unused room of the buffer
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
    std::copy(rows_.begin(), rows_.end(), out.begin() + 4);
    return out;
  }

 private:
  std::size_t row_size_, address_at_, port_at_, pid_at_;
  std::vector<std::uint8_t> rows_;
  std::uint32_t count_ = 0;

 public:
  // Public so a test can shrink the unused room and bring the end of the buffer right after the
  // rows.
  std::size_t tail_ = 100;
};

// Stands in for the table reader: a (transport, family) pair with no entry reads as a missing
// table. A found table is returned as a copy, so each lookup sees the same bytes.
OwnerMap owners_of(std::map<std::pair<Transport, std::uint16_t>, std::vector<std::uint8_t>> tables) {
  return windows_tables::port_owners(
      [&](Transport transport, std::uint16_t family) -> std::optional<std::vector<std::uint8_t>> {
        auto found = tables.find({transport, family});
        if (found == tables.end()) return std::nullopt;
        return found->second;
      },
      tunnel_v4, tunnel_v6);
}

TEST(WindowsOwnerTables, MergeRulesAcrossTheFourTables) {
  const auto owners = owners_of({
      {{Transport::tcp, family_v4},
       Table::tcp4()
           .row("10.77.0.1", 50000, 1234)
           .row("0.0.0.0", 80, 9)
           .row("10.77.0.1", 50001, 1)
           .row("10.77.0.1", 50001, 2)
           .row("10.77.0.1", 50002, 3)
           .bytes()},
      {{Transport::tcp, family_v6}, Table::tcp6().row("fd77:6d70::1", 50002, 4).row("::", 443, 9).bytes()},
      {{Transport::udp, family_v4},
       Table::udp4()
           .row("10.77.0.1", 53000, 10)
           .row("0.0.0.0", 53000, 11)
           .row("0.0.0.0", 5353, 12)
           .row("192.168.1.2", 6000, 9)
           .bytes()},
      {{Transport::udp, family_v6},
       Table::udp6().row("::", 53000, 13).row("::", 7000, 14).row("fd77:6d70::1", 7000, 15).bytes()},
  });
  const OwnerMap expected{
      {tcp(50000), 1234},  // an outgoing connection from the tunnel address
      {tcp(50001), 2},     // the later row wins
      {tcp(50002), 4},     // IPv6 replaces IPv4
      {udp(53000), 10},    // the first row of the IPv4 table wins, IPv6 never replaces it
      {udp(5353), 12},     // bound to the unspecified address
      {udp(7000), 14},     // the first IPv6 row wins
  };
  EXPECT_EQ(owners, expected);
}

TEST(WindowsOwnerTables, MissingTablesAndShortBuffersAddNothing) {
  auto cut = Table::tcp4().row("10.77.0.1", 1, 1).row("10.77.0.1", 2, 2).bytes();
  // 4 + 24 + 10 = 38 bytes leaves the header, the whole first row and only 10 bytes of the second,
  // so the header's count of 2 cannot be trusted.
  cut.resize(4 + 24 + 10);  // the second row does not fit
  EXPECT_EQ(owners_of({{{Transport::tcp, family_v4}, cut}}), (OwnerMap{{tcp(1), 1}}));
  // A row count far beyond the buffer reads only the rows that are there.
  auto udp_table = Table::udp4().row("0.0.0.0", 9, 9);
  // With a 5-byte tail the buffer is 4 + 12 + 5 = 21 bytes. A count of 0xFFFFFFFF must then be
  // bounded by the buffer, which holds a single row.
  udp_table.tail_ = 5;
  EXPECT_EQ(owners_of({{{Transport::udp, family_v4}, udp_table.bytes(0xFFFFFFFF)}}), (OwnerMap{{udp(9), 9}}));
  // A 2-byte buffer is shorter than the 4-byte count itself.
  EXPECT_TRUE(owners_of({{{Transport::udp, family_v6}, {1, 0}}}).empty());
  EXPECT_TRUE(owners_of({}).empty());
}

TEST(WindowsOwnerTables, FetchProbesThenGrowsAtMostFourTimes) {
  struct Case {
    // Status 122 makes the callback ask for more room; any other nonzero status ends the fetch
    // with no table.
    std::vector<std::uint32_t> statuses;  // of the reads after the probe
    bool fetched;
    std::size_t calls;
  };
  // Call counts include the probe. {0} succeeds on the first read (2 calls), and three 122s then 0
  // succeed on the fourth (5). Four 122s give up after the fourth read (still 5), and 87 fails at
  // once (2).
  const Case cases[] = {
      {{0}, true, 2},   {{122, 0}, true, 3}, {{122, 122, 122, 0}, true, 5}, {{122, 122, 122, 122}, false, 5},
      {{87}, false, 2},
  };
  for (const auto& c : cases) {
    std::vector<std::uint32_t> lengths;
    std::uint32_t needed = 1000;
    // The first call, with a null buffer, is the probe; it always reports 1000 bytes and 122.
    auto table = fetch_table([&](std::uint8_t* buffer, std::uint32_t* size) -> std::uint32_t {
      lengths.push_back(*size);
      if (buffer == nullptr) {
        *size = needed;
        return 122;
      }
      // lengths already holds this call, so the first read after the probe (size 2) takes
      // statuses[0].
      const auto status = c.statuses[lengths.size() - 2];
      // Needed goes 1000, 6000, 11000, each step 5000 and more than the 4096 spare. The next offer
      // must therefore start from the size just reported: 6000 + 4096 = 10096, not 5096 + 4096.
      if (status == 122) *size = needed += 5000;  // grew by more than the spare room
      return status;
    });
    EXPECT_EQ(table.has_value(), c.fetched);
    EXPECT_EQ(lengths.size(), c.calls);
    EXPECT_EQ(lengths[0], 0u);
    EXPECT_EQ(lengths[1], 1000u + 4096u);  // each read offers the last asked size plus 4096
    if (lengths.size() > 2) {
      EXPECT_EQ(lengths[2], 6000u + 4096u);
    }
    if (table) {
      // A fetched table is sized to what the last read was offered, spare room included.
      EXPECT_EQ(table->size(), lengths.back());
    }
  }
}

TEST(WindowsOwnerTables, ProcessNames) {
  // Pids 0 and 4 get fixed names without any lookup; other pids get none here.
  EXPECT_EQ(reserved_process_name(0), "System Idle");
  EXPECT_EQ(reserved_process_name(4), "System");
  EXPECT_EQ(reserved_process_name(8), std::nullopt);
  EXPECT_EQ(image_file_name(u"C:\\Program Files\\Mozilla Firefox\\firefox.exe"), "firefox.exe");
  EXPECT_EQ(image_file_name(u"plain.exe"), "plain.exe");
  // The name is what follows the last backslash, so a path ending in one yields an empty name.
  EXPECT_EQ(image_file_name(u"C:\\dir\\"), "");
  // UTF-16 names come back as UTF-8, with a surrogate pair joined into one code point.
  EXPECT_EQ(image_file_name(u"C:\\\u00E9\xD83D\xDE00.exe"), "\xC3\xA9\xF0\x9F\x98\x80.exe");
  // A lone surrogate cannot be encoded, so it becomes the replacement character rather than being
  // dropped.
  EXPECT_EQ(image_file_name(std::u16string(u"a") + char16_t(0xD800) + u".exe"), "a\xEF\xBF\xBD.exe");
}

// ---- Linux: real sockets of this test process, looked up through the kernel's socket diagnostics ----

class Socket {
 public:
  // The Fd member closes the socket when the Socket goes away; SOCK_CLOEXEC keeps it out of any
  // child started during the test.
  Socket(int family, int type) : fd_(::socket(family, type | SOCK_CLOEXEC, 0)) {}
  int fd() const { return fd_.get(); }
  // The port in `a` is zero, so the kernel picks a free one; getsockname then reads back which
  // port was chosen.
  std::uint16_t bind_v4(const char* address) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    // A failed bind is only reported, not fatal, and the port read back is then not one this test
    // owns.
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t length = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
  }

 private:
  Fd fd_;
};

TEST(LinuxSocketOwners, FindsThisProcessBehindItsOwnSockets) {
  const auto loopback = asio::ip::make_address_v4("127.0.0.1");
  Socket listener(AF_INET, SOCK_STREAM);
  const auto listen_port = listener.bind_v4("127.0.0.1");
  ASSERT_EQ(::listen(listener.fd(), 4), 0);
  Socket client(AF_INET, SOCK_STREAM);
  const auto client_port = client.bind_v4("127.0.0.1");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(listen_port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  // Loopback connect completes before any accept, so the listener's port also has a connection
  // queued on it when owners are read.
  ASSERT_EQ(::connect(client.fd(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  Socket wildcard_tcp(AF_INET, SOCK_STREAM);
  const auto wildcard_tcp_port = wildcard_tcp.bind_v4("0.0.0.0");
  ASSERT_EQ(::listen(wildcard_tcp.fd(), 1), 0);
  Socket wildcard_udp(AF_INET, SOCK_DGRAM);
  const auto wildcard_udp_port = wildcard_udp.bind_v4("0.0.0.0");

  const auto owners = port_owners(loopback, asio::ip::make_address_v6("::1"));
  const auto me = static_cast<std::uint32_t>(::getpid());
  ASSERT_TRUE(owners.contains(tcp(client_port)));
  EXPECT_EQ(owners.at(tcp(client_port)), me);
  EXPECT_EQ(owners.at(tcp(listen_port)), me);             // also with a connection waiting to be accepted
  EXPECT_FALSE(owners.contains(tcp(wildcard_tcp_port)));  // TCP counts only on the exact address
  EXPECT_EQ(owners.at(udp(wildcard_udp_port)), me);
  // The name is the file name of this process's executable, without its directory.
  EXPECT_EQ(process_name(me), std::filesystem::read_symlink("/proc/self/exe").filename().string());
}

TEST(LinuxSocketOwners, DualStackSocketsTalkingIpv4CountAsIpv4) {
  Socket udp6(AF_INET6, SOCK_DGRAM);
  int off = 0;
  ::setsockopt(udp6.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
  ASSERT_EQ(::bind(udp6.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t length = sizeof a;
  ::getsockname(udp6.fd(), reinterpret_cast<sockaddr*>(&a), &length);
  const auto owners = port_owners(asio::ip::make_address_v4("127.0.0.1"), asio::ip::make_address_v6("::1"));
  // The port must be found under the udp key for the IPv4 tunnel address, not missed as an IPv6
  // socket on another address.
  EXPECT_EQ(owners.at(udp(ntohs(a.sin6_port))), static_cast<std::uint32_t>(::getpid()));
}

TEST(LinuxSocketOwners, AProcessThatHasEndedHasNoName) {
  const pid_t child = ::fork();
  // _exit ends the child without running this process's exit handlers or test teardown a second
  // time.
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(process_name(static_cast<std::uint32_t>(child)), std::nullopt);
  // Pid 0 has no name here, unlike the reserved Windows name checked above.
  EXPECT_EQ(process_name(0), std::nullopt);
}

}  // namespace
}  // namespace brindlemoor::sys
