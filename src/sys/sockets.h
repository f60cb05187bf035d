#pragma once
// Sockets pinned to one network interface: created, pinned to the interface, bound to one of its own
// addresses and made non-blocking, ready for the async runtime to take over. Pinning keeps a socket on its
// interface whatever the routing table says (the engine's capture routes point everything else at the virtual
// adapter).

#include <array>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "rt/error.h"

namespace brindlemoor::sys {

using NativeSocket = asio::ip::tcp::socket::native_handle_type;

// icmp: a raw ICMP (IPv4) socket that sends whole ICMP messages and receives IPv4 packets carrying ICMP.
enum class SocketType : std::uint8_t { stream, datagram, icmp };

// Owns an OS socket and closes it when dropped, until `release` hands it on.
class OwnedSocket {
 public:
  explicit OwnedSocket(NativeSocket handle) : handle_(handle) {}
  OwnedSocket(OwnedSocket&& other) noexcept : handle_(other.release()) {}
  OwnedSocket& operator=(OwnedSocket&& other) noexcept;
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;
  ~OwnedSocket();

  NativeSocket get() const { return handle_; }
  NativeSocket release();

 private:
  void close();
  NativeSocket handle_;
};

// How soon a pinned TCP connection finds that its far side has gone silent (the link's path died, its
// address went, the peer vanished): data sent and not acknowledged for `pinned_tcp_user_timeout` ends the
// connection, and an idle one is probed after `pinned_tcp_keepalive_idle` every
// `pinned_tcp_keepalive_interval` and ends after `pinned_tcp_keepalive_probes` unanswered probes. Either way
// within half a minute.
inline constexpr std::chrono::milliseconds pinned_tcp_user_timeout{30000};
inline constexpr std::chrono::seconds pinned_tcp_keepalive_idle{15};
inline constexpr std::chrono::seconds pinned_tcp_keepalive_interval{5};
inline constexpr int pinned_tcp_keepalive_probes = 3;

// A socket of `local`'s family and the given type (TCP for stream, UDP for datagram, raw ICMP), pinned to the
// interface `if_index`, bound to `local` with an OS-chosen port, non-blocking. A stream socket's port is
// chosen only when it connects, so that it need only be unused towards that destination, and it has the
// keepalive and user time-out above. Any failure closes
// the socket and is returned as the OS error.
Result<OwnedSocket> open_pinned_socket(const asio::ip::address& local, std::uint32_t if_index,
                                       SocketType type);

// How a non-blocking TCP connect stands.
enum class ConnectProgress : std::uint8_t { connected, in_progress };

// Starts connecting the non-blocking stream socket `socket` to `destination`, or, called again for the same
// destination, asks how that connect stands: connected (a peer on this machine often completes the handshake
// within the call), still in progress, or the connect's OS error.
Result<ConnectProgress> connect_step(NativeSocket socket, const asio::ip::tcp::endpoint& destination);

// The most pieces of memory that one `receive_now` fills; further pieces are left for the next call.
inline constexpr std::size_t receive_pieces_max = 32;

// Reads what the connected non-blocking socket `socket` holds at this moment into `pieces`, in order, without
// waiting: the number of bytes read (0 once the peer has finished sending), nothing when no byte is waiting,
// else the OS error. An interrupted call is made again.
std::optional<Result<std::size_t>> receive_now(NativeSocket socket,
                                               std::span<const std::span<std::uint8_t>> pieces);

// The 4-byte value of the Windows socket option that pins a socket to an interface (IP_UNICAST_IF and
// IPV6_UNICAST_IF share the option number 31): the interface index in network byte order for IPv4 and in the
// machine's (little-endian) order for IPv6. Linux pins by device instead and has no use for it.
std::array<std::uint8_t, 4> unicast_if_value(std::uint32_t if_index, bool ipv6);

}  // namespace brindlemoor::sys
