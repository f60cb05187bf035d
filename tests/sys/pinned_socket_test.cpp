/*
 * Checks open_pinned_socket on the loopback interface: the socket is bound to the requested
 * address and tied to the interface index, and an address the host lacks fails with its OS error.
 * The last test covers only the byte order of the Windows option value.
 */
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>

#include <utility>

#include "sys/sockets.h"

namespace brindlemoor::sys {
namespace {

// Read once at start-up, so the tests need an interface named lo.
const std::uint32_t loopback_index = ::if_nametoindex("lo");

TEST(PinnedSocket, BindsToTheGivenAddress) {
  // A stream socket's port is left to its connect, where it need only be unused towards that destination.
  for (const auto& [type, port_chosen] :
       {std::pair{SocketType::stream, false}, {SocketType::datagram, true}}) {
    auto socket = open_pinned_socket(asio::ip::make_address("127.0.0.1"), loopback_index, type);
    ASSERT_TRUE(socket.has_value()) << socket.error().message();

    sockaddr_in local{};
    socklen_t len = sizeof local;
    ASSERT_EQ(::getsockname(socket->get(), reinterpret_cast<sockaddr*>(&local), &len), 0);
    EXPECT_EQ(ntohl(local.sin_addr.s_addr), 0x7f000001u);
    EXPECT_EQ(local.sin_port != 0, port_chosen);

    int index = 0;
    len = sizeof index;
    ASSERT_EQ(::getsockopt(socket->get(), SOL_SOCKET, SO_BINDTOIFINDEX, &index, &len), 0);
    EXPECT_EQ(static_cast<std::uint32_t>(index), loopback_index);
  }
}

TEST(PinnedSocket, AnAddressThisMachineDoesNotOwnIsAnOsError) {
  auto socket = open_pinned_socket(asio::ip::make_address("192.0.2.1"), loopback_index, SocketType::stream);
  ASSERT_FALSE(socket.has_value());
  EXPECT_EQ(socket.error().kind(), ErrorKind::address_not_available);
  EXPECT_NE(socket.error().message().find("(os error 99)"), std::string::npos) << socket.error().message();
}

TEST(PinnedSocket, WindowsOptionValueByteOrder) {
  using Bytes = std::array<std::uint8_t, 4>;
  EXPECT_EQ(unicast_if_value(7, false), (Bytes{0, 0, 0, 7}));
  // The flag picks the byte order: false gives big-endian order, true gives the low byte first.
  EXPECT_EQ(unicast_if_value(7, true), (Bytes{7, 0, 0, 0}));
  EXPECT_EQ(unicast_if_value(0x01020304, false), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(unicast_if_value(0x01020304, true), (Bytes{4, 3, 2, 1}));
}

}  // namespace
}  // namespace brindlemoor::sys
