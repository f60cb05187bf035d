#pragma once
// The ICMP echo proxy: an IPv4 echo request (ping) that an application sends into the adapter is answered by
// a real echo to the same destination from one link's own address, through a socket pinned to that link's
// device (so the echo cannot fall into the capture routes and come back). The far end's answer is rebuilt as
// an echo reply and written back through the stack. Every other packet of another transport gets no answer.
// Echoes are not flows: they never enter the flow table and are not counted.
//
// The echo is asynchronous: a waiting echo holds a socket and a timer, never a thread.

#include <array>
#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "net/router.h"

namespace brindlemoor::stack {
struct TransportPacket;
}

namespace brindlemoor::engine {

inline constexpr std::uint8_t echo_ttl = 64;
inline constexpr std::chrono::milliseconds echo_limit{4000};

// The identifier and sequence number of an echo, carried as four opaque bytes.
using EchoTag = std::array<std::uint8_t, 4>;

struct EchoRequest {
  EchoTag tag;
  std::span<const std::uint8_t> data;  // a view into the parsed message
};

// An IPv4 ICMP echo request (protocol 1, type 8, code 0, at least 8 bytes), else nothing. The checksum is not
// checked.
std::optional<EchoRequest> parse_echo_request(std::uint8_t protocol, bool to_ipv4,
                                              std::span<const std::uint8_t> message);

// The echo message of `type` (0 reply, 8 request): type, code 0, checksum, tag, data.
std::vector<std::uint8_t> build_echo(std::uint8_t type, const EchoTag& tag,
                                     std::span<const std::uint8_t> data);
inline std::vector<std::uint8_t> build_echo_reply(const EchoTag& tag, std::span<const std::uint8_t> data) {
  return build_echo(0, tag, data);
}

// What an IPv4 packet that reached an echo's socket says about that echo.
struct EchoAnswer {
  enum Kind : std::uint8_t { reply, refused };
  Kind kind;
  std::span<const std::uint8_t> data;  // the reply's data (a view into the packet); empty when refused
};

// Reads one received IPv4 packet: an echo reply from `destination` with `tag`, or an ICMP error message
// (unreachable, time exceeded, ...) about our echo to `destination` with `tag`; nothing for anything else.
std::optional<EchoAnswer> read_echo_answer(std::span<const std::uint8_t> packet,
                                           const asio::ip::address_v4& destination, const EchoTag& tag);

// Sends an echo with `tag` and `data` from `source` (pinned to interface `if_index`) to `destination` with
// the given time to live, and waits up to `limit` for its answer. The data of the echo reply, or nothing when
// no reply came in time, an error message answered it, or the socket could not be made.
asio::awaitable<std::optional<std::vector<std::uint8_t>>> icmp_echo(
    asio::ip::address_v4 source, std::uint32_t if_index, asio::ip::address_v4 destination, EchoTag tag,
    std::span<const std::uint8_t> data, std::uint8_t ttl, std::chrono::milliseconds limit);

// The task body for one packet of another transport: answers it when it is an IPv4 echo request and a link's
// echo is answered; ends silently otherwise.
asio::awaitable<void> serve_icmp(stack::TransportPacket packet, std::shared_ptr<net::Router> router);

}  // namespace brindlemoor::engine
