#pragma once
// Client ends for namespace tests and benchmarks: TCP connects (optionally pinned to an uplink the way the
// program pins its sockets), pattern transfers, UDP exchanges and DNS queries. Call the connecting functions
// on a thread inside the namespace (Netns::run); the descriptors they return work from any thread afterwards.
// Every wait is bounded; failures come back as errno values.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/netns.h"
#include "sys/fd.h"

namespace brindlemoor::testing {

using Fd = sys::Fd;

// Connects to host:port (IPv4 or IPv6 text). With `via`, the socket is bound to the uplink's device and its
// address of the host's family first. The result is a blocking socket, or the errno (ETIMEDOUT after
// `timeout`).
std::expected<Fd, int> tcp_connect(std::string_view host, std::uint16_t port,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(3),
                                   const Uplink* via = nullptr);

struct Received {
  std::uint64_t bytes = 0;
  bool intact = true;  // every byte followed the pattern of servers.h
  int error = 0;       // errno of a failed read; ETIMEDOUT when the peer did not end in time
};
// Reads until the peer ends its side, checking the pattern from stream offset 0.
Received receive_pattern(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(30));
// Sends `bytes` pattern bytes; the errno of a failure, or 0. Does not end the stream.
int send_pattern(int fd, std::uint64_t bytes, std::chrono::milliseconds timeout = std::chrono::seconds(30));
// Sends `text` and reads until as many bytes came back (an echo); what came back.
std::string echo_round_trip(int fd, std::string_view text,
                            std::chrono::milliseconds timeout = std::chrono::seconds(3));

// Sends each payload in order from one UDP socket and returns the first datagram that comes back, or the
// errno (ETIMEDOUT on silence).
std::expected<std::vector<std::uint8_t>, int> udp_exchange(
    std::string_view host, std::uint16_t port, const std::vector<std::vector<std::uint8_t>>& payloads,
    std::chrono::milliseconds timeout = std::chrono::seconds(3), const Uplink* via = nullptr);

// A standard recursive query for `name` (type 1 = A, 28 = AAAA) with the given id.
std::vector<std::uint8_t> dns_query(std::uint16_t id, std::string_view name, std::uint16_t type);

}  // namespace brindlemoor::testing
