#include "sys/sockets.h"

#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace brindlemoor::sys {

OwnedSocket& OwnedSocket::operator=(OwnedSocket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.release();
  }
  return *this;
}

OwnedSocket::~OwnedSocket() {
  close();
}

NativeSocket OwnedSocket::release() {
  return std::exchange(handle_, -1);
}

void OwnedSocket::close() {
  if (handle_ >= 0) ::close(std::exchange(handle_, -1));
}

namespace {

// SO_BINDTOIFINDEX pins by index; kernels older than 5.0 only know the by-name form.
Result<> pin_to_interface(int fd, std::uint32_t if_index) {
  const int index = static_cast<int>(if_index);
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) == 0) return {};
  if (errno != ENOPROTOOPT) return fail(Error::last_os());

  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(if_index, name) == nullptr) return fail(Error::last_os());
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(std::strlen(name))) != 0) {
    return fail(Error::last_os());
  }
  return {};
}

Result<> set_int(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return fail(Error::last_os());
  return {};
}

// A far side that went silent is found within half a minute rather than never (an idle connection) or after
// the kernel's quarter of an hour of retransmissions.
Result<> bound_silence(int fd) {
  const struct {
    int level;
    int name;
    int value;
  } options[] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1},
      {IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(pinned_tcp_keepalive_idle.count())},
      {IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(pinned_tcp_keepalive_interval.count())},
      {IPPROTO_TCP, TCP_KEEPCNT, pinned_tcp_keepalive_probes},
      {IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(pinned_tcp_user_timeout.count())},
  };
  for (const auto& option : options) {
    if (auto set = set_int(fd, option.level, option.name, option.value); !set) return set;
  }
  return {};
}

Result<> bind_any_port(int fd, const asio::ip::address& local) {
  int rc;
  if (local.is_v6()) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    const auto bytes = local.to_v6().to_bytes();
    std::memcpy(&addr.sin6_addr, bytes.data(), bytes.size());
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(local.to_v4().to_uint());
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0) return fail(Error::last_os());
  return {};
}

}  // namespace

Result<OwnedSocket> open_pinned_socket(const asio::ip::address& local, std::uint32_t if_index,
                                       SocketType type) {
  const int family = local.is_v6() ? AF_INET6 : AF_INET;
  int sock_type = SOCK_DGRAM;
  int protocol = IPPROTO_UDP;
  switch (type) {
    case SocketType::stream:
      sock_type = SOCK_STREAM;
      protocol = IPPROTO_TCP;
      break;
    case SocketType::datagram:
      break;
    case SocketType::icmp:
      if (local.is_v6()) return fail(ErrorKind::unsupported, "ICMP sockets are IPv4 only");
      sock_type = SOCK_RAW;
      protocol = IPPROTO_ICMP;
      break;
  }

  // Non-blocking from the start: every user serves it asynchronously.
  const int fd = ::socket(family, sock_type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
  if (fd < 0) return fail(Error::last_os());
  OwnedSocket socket(fd);

  if (auto pinned = pin_to_interface(fd, if_index); !pinned) return fail(pinned.error());
  if (type == SocketType::stream) {
    // The address is bound now and the port chosen at connect, for that destination: a port left in
    // TIME_WAIT towards one server stays free for every other one. Bound to port 0 at once, each
    // connection would hold its port against every destination, and a link address would run out of ports
    // after one port range's worth of connections that we closed first.
    const int on = 1;
    if (::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on) != 0) {
      return fail(Error::last_os());
    }
    if (auto bounded = bound_silence(fd); !bounded) return fail(bounded.error());
  }
  if (auto bound = bind_any_port(fd, local); !bound) return fail(bound.error());
  return socket;
}

Result<ConnectProgress> connect_step(NativeSocket socket, const asio::ip::tcp::endpoint& destination) {
  // Connecting again answers how the first connect stands: done (0 or EISCONN), still going (EALREADY), or
  // its error, taken from the socket.
  if (::connect(socket, destination.data(), static_cast<socklen_t>(destination.size())) == 0) {
    return ConnectProgress::connected;
  }
  switch (errno) {
    case EISCONN:
      return ConnectProgress::connected;
    case EINPROGRESS:
    case EALREADY:
    case EINTR:  // the connect goes on by itself
      return ConnectProgress::in_progress;
    default:
      return fail(Error::last_os());
  }
}

std::optional<Result<std::size_t>> receive_now(NativeSocket socket,
                                               std::span<const std::span<std::uint8_t>> pieces) {
  std::array<iovec, receive_pieces_max> vectors{};
  const std::size_t count = std::min(pieces.size(), vectors.size());
  for (std::size_t i = 0; i < count; ++i) vectors[i] = {pieces[i].data(), pieces[i].size()};
  msghdr message{};
  message.msg_iov = vectors.data();
  message.msg_iovlen = count;
  for (;;) {
    const ssize_t n = ::recvmsg(socket, &message, MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return fail(Error::last_os());
  }
}

}  // namespace brindlemoor::sys
