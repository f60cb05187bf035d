/*
 * Client-side socket helpers for tests. Each connecting function parses a numeric address with
 * socket_address and, when given an uplink, pins the socket to that uplink's device and source
 * address with pin before connecting. Every wait is bounded by one deadline through wait_ready,
 * which polls and retries after signals. TCP sockets connect non-blocking so the connect can time
 * out, then are switched to blocking; the transfer helpers still pass MSG_DONTWAIT so no read or
 * write blocks past the poll that reported the socket ready. dns_query only builds bytes and
 * touches no socket.
 */
#include "support/clients.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "support/servers.h"

namespace brindlemoor::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A parsed address ready for socket calls: `length` is what bind and connect take, and `family` is
// what socket takes.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

// Tries IPv4 text first, then IPv6, writing into the same storage. Names are not resolved, so
// "localhost" fails with EINVAL. Port 0 leaves the port choice to the kernel, which is how pin
// uses it for a source address.
std::expected<SocketAddress, int> socket_address(std::string_view host, std::uint16_t port) {
  SocketAddress address;
  const std::string text(host);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    address.length = sizeof *v4;
    address.family = AF_INET;
  } else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    address.length = sizeof *v6;
    address.family = AF_INET6;
  } else {
    return std::unexpected(EINVAL);
  }
  return address;
}

// Pins a new socket to the uplink: its device, and its address of the socket's family.
int pin(int fd, int family, const Uplink& via) {
  // Ties the socket to the uplink's device; the length passed excludes the string's terminating
  // zero.
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, via.name.c_str(),
                 static_cast<socklen_t>(via.name.size())) != 0) {
    return errno;
  }
  const std::string& local = family == AF_INET ? via.ipv4 : via.ipv6;
  // An uplink without an address of the target's family cannot carry this socket, for example an
  // IPv6 target on an uplink made without IPv6.
  if (local.empty()) return EADDRNOTAVAIL;
  auto source = socket_address(local, 0);
  if (!source) return source.error();
  return bind(fd, source->get(), source->length) == 0 ? 0 : errno;
}

// Time left for poll. It is clamped to 0 once the deadline has passed, so poll only checks
// readiness, and to 2^30 ms so the count fits an int.
int milliseconds_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Waits for `events` on fd until the deadline: 0 when ready, else the errno.
int wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The remaining time is recomputed on each pass, so an EINTR retry still ends at the original
    // deadline.
    int n = poll(&p, 1, milliseconds_until(deadline));
    if (n > 0) return 0;
    if (n == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

std::expected<Fd, int> tcp_connect(std::string_view host, std::uint16_t port,
                                   std::chrono::milliseconds timeout, const Uplink* via) {
  auto target = socket_address(host, port);
  if (!target) return std::unexpected(target.error());
  // Non-blocking so that connect returns EINPROGRESS at once instead of waiting for the kernel's
  // own connect limit.
  Fd fd(socket(target->family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno);
  if (via != nullptr) {
    // Pinning has to come before connect: the bound device and source address decide which uplink
    // the connection leaves from.
    if (int error = pin(fd.get(), target->family, *via); error != 0) return std::unexpected(error);
  }
  if (connect(fd.get(), target->get(), target->length) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(errno);
    if (int error = wait_ready(fd.get(), POLLOUT, Clock::now() + timeout); error != 0)
      return std::unexpected(error);
    int error = 0;
    socklen_t size = sizeof error;
    // Writability only says the attempt finished; SO_ERROR says whether it succeeded, for example
    // ECONNREFUSED from a port nobody listens on.
    getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) return std::unexpected(error);
  }
  // Cleared so callers get a blocking socket; the helpers below still pass MSG_DONTWAIT on it.
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

Received receive_pattern(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::vector<std::uint8_t> buffer(1 << 16);
  Received result;
  for (;;) {
    if (int error = wait_ready(fd, POLLIN, deadline); error != 0) {
      result.error = error;
      return result;
    }
    ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    // Zero bytes means the peer shut down its side: the normal end, with error left at 0.
    if (n == 0) return result;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      result.error = errno;
      return result;
    }
    // Each chunk is checked at its stream offset, which is the count of bytes seen so far. Once a
    // break is found no later chunk is checked, but bytes keep being counted.
    if (result.intact && find_pattern_break({buffer.data(), static_cast<size_t>(n)}, result.bytes) >= 0) {
      result.intact = false;
    }
    result.bytes += static_cast<std::uint64_t>(n);
  }
}

int send_pattern(int fd, std::uint64_t bytes, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // A whole number of pattern periods, so that each send continues the pattern.
  std::vector<std::uint8_t> chunk(251 * 261);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = pattern_byte(i);
  std::uint64_t sent_in_chunk = 0;
  while (bytes > 0) {
    if (int error = wait_ready(fd, POLLOUT, deadline); error != 0) return error;
    // A send never runs past the end of the chunk; the next pass continues from sent_in_chunk.
    // With the 65511-byte chunk, a first send of 40000 bytes makes the next one start at offset
    // 40000 with at most 25511 bytes.
    size_t n = static_cast<size_t>(std::min<std::uint64_t>(bytes, chunk.size() - sent_in_chunk));
    ssize_t sent = send(fd, chunk.data() + sent_in_chunk, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return errno;
    }
    bytes -= static_cast<std::uint64_t>(sent);
    // Wraps back to 0 after the chunk's last byte, so the chunk offset stays equal to the stream
    // position modulo the chunk size.
    sent_in_chunk = (sent_in_chunk + static_cast<std::uint64_t>(sent)) % chunk.size();
  }
  return 0;
}

std::string echo_round_trip(int fd, std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // A short or failed send gives an empty string, which a caller cannot tell apart from no echo at
  // all.
  if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return {};
  std::string got;
  char buffer[4096];
  // Stops once at least as many bytes came back as were sent, or at end of stream, on a read
  // error, or when the deadline passes. The text received so far is returned in every case.
  while (got.size() < text.size() && wait_ready(fd, POLLIN, deadline) == 0) {
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    if (n > 0) got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

std::expected<std::vector<std::uint8_t>, int> udp_exchange(
    std::string_view host, std::uint16_t port, const std::vector<std::vector<std::uint8_t>>& payloads,
    std::chrono::milliseconds timeout, const Uplink* via) {
  const auto deadline = Clock::now() + timeout;
  auto target = socket_address(host, port);
  if (!target) return std::unexpected(target.error());
  // No SOCK_NONBLOCK: every recv passes MSG_DONTWAIT after poll instead.
  Fd fd(socket(target->family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno);
  if (via != nullptr) {
    if (int error = pin(fd.get(), target->family, *via); error != 0) return std::unexpected(error);
  }
  // Connecting a UDP socket fixes its peer, so send needs no address and recv takes only datagrams
  // from host:port.
  if (connect(fd.get(), target->get(), target->length) != 0) return std::unexpected(errno);
  for (const auto& payload : payloads) {
    if (send(fd.get(), payload.data(), payload.size(), 0) < 0) return std::unexpected(errno);
  }
  // 65536 bytes holds any UDP datagram, so recv never truncates one.
  std::vector<std::uint8_t> answer(65536);
  for (;;) {
    if (int error = wait_ready(fd.get(), POLLIN, deadline); error != 0) return std::unexpected(error);
    ssize_t n = recv(fd.get(), answer.data(), answer.size(), MSG_DONTWAIT);
    if (n >= 0) {
      // Shrunk to the datagram's length; a zero-length datagram gives an empty vector.
      answer.resize(static_cast<size_t>(n));
      return answer;
    }
    if (errno != EINTR && errno != EAGAIN) return std::unexpected(errno);
  }
}

// Builds a 12-byte header with the id in network order in its first two bytes, then the name as
// length-prefixed labels ("example.com" becomes 7 "example" 3 "com"). A zero byte ends the name,
// followed by the type in network order and two more bytes.
std::vector<std::uint8_t> dns_query(std::uint16_t id, std::string_view name, std::uint16_t type) {
  std::vector<std::uint8_t> query{
      static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  while (!name.empty()) {
    auto label = name.substr(0, name.find('.'));
    query.push_back(static_cast<std::uint8_t>(label.size()));
    query.insert(query.end(), label.begin(), label.end());
    // Drops the label and its dot. The min keeps the last label, which has no dot, from
    // overrunning, so "a.b" ends after two labels and a trailing dot adds no empty label.
    name.remove_prefix(std::min(name.size(), label.size() + 1));
  }
  query.insert(query.end(), {0, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1});
  return query;
}

}  // namespace brindlemoor::testing
