#pragma once
// The ICMP echo proxy: an IPv4 echo request (ping) that an application sends into the adapter is answered by
// a real echo to the same destination from one link's own address, through a socket pinned to that link's
// device (so the echo cannot fall into the capture routes and come back). The far end's answer is rebuilt as
// an echo reply with the application's identifier and sequence number and written back through the stack.
// Every other packet of another transport gets no answer. Echoes are not flows: they never enter the flow
// table and are not counted.
//
// The echoes through a link share one raw socket and go out under that socket's own identifier, each with a
// sequence number of its own: the far end's reply then matches nothing the application's own ping socket
// waits for (it would otherwise see every reply twice), and the socket hands each reply to the echo waiting
// for it. A waiting echo holds a timer and a small record, never a thread or a socket of its own.

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "net/dialer.h"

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

// What an IPv4 packet that reached an echo socket says about an echo.
struct EchoAnswer {
  enum Kind : std::uint8_t { reply, refused };
  Kind kind;
  asio::ip::address_v4 peer;  // the host pinged: the reply's source, or the quoted echo's destination
  EchoTag tag;                // of the reply, or of the quoted echo
  std::span<const std::uint8_t> data;  // the reply's data (a view into the packet); empty when refused
};

// Reads one received IPv4 packet: an echo reply, or an ICMP error message (unreachable, time exceeded,
// parameter problem) quoting an echo request; nothing for anything else.
std::optional<EchoAnswer> read_echo_answer(std::span<const std::uint8_t> packet);

// The raw ICMP sockets that echoes go out through: one per link address, opened by the first echo through it
// and closed once no echo has used it for `idle`, or when this object goes.
class EchoSockets {
 public:
  struct Options {
    // Echoes that may wait for an answer on one socket; more are not sent, as on a flooded link. The bound is
    // shared fairly: at it, an echo to a destination that holds fewer than another takes the place of that
    // one's oldest.
    std::size_t in_flight_limit = 256;
    std::chrono::steady_clock::duration idle = std::chrono::seconds(10);
    std::uint8_t ttl = echo_ttl;
  };

  explicit EchoSockets(asio::any_io_executor executor);
  EchoSockets(asio::any_io_executor executor, Options options);
  EchoSockets(const EchoSockets&) = delete;
  EchoSockets& operator=(const EchoSockets&) = delete;
  ~EchoSockets();

  // Sends an echo with `data` from `source` (pinned to interface `if_index`) to `destination` and waits up to
  // `limit` for its answer. The data of the echo reply, or nothing when no reply came in time, an error
  // message answered it, the socket could not be made, too many echoes are waiting already, or a later echo
  // to a destination with fewer waiting took its place.
  asio::awaitable<std::optional<std::vector<std::uint8_t>>> echo(asio::ip::address_v4 source,
                                                                 std::uint32_t if_index,
                                                                 asio::ip::address_v4 destination,
                                                                 std::span<const std::uint8_t> data,
                                                                 std::chrono::milliseconds limit);

  // Sockets open at the moment.
  std::size_t open_sockets() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The task body for one packet of another transport: answers it when it is an IPv4 echo request and a link's
// echo is answered; ends silently otherwise.
asio::awaitable<void> serve_icmp(stack::TransportPacket packet, std::shared_ptr<net::Dialer> dialer,
                                 std::shared_ptr<EchoSockets> echoes);

}  // namespace brindlemoor::engine
