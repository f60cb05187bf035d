#pragma once
// Sockets pinned to one network interface: created, pinned to the interface, bound to one of its own addresses
// and made non-blocking, ready for the async runtime to take over. Pinning keeps a socket on its interface
// whatever the routing table says (the engine's capture routes point everything else at the virtual adapter).

#include <cstdint>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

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

// A socket of `local`'s family and the given type (TCP for stream, UDP for datagram, raw ICMP), pinned to the interface
// `if_index`, bound to `local` with an OS-chosen port, non-blocking. Any failure closes the socket and is
// returned as the OS error.
Result<OwnedSocket> open_pinned_socket(const asio::ip::address& local, std::uint32_t if_index, SocketType type);

}  // namespace brindlemoor::sys
