#include "engine/icmp.h"

#include <algorithm>
#include <asio/ip/icmp.hpp>
#include <asio/ip/unicast.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

#include "net/ip_text.h"
#include "rt/time.h"
#include "stack/packet.h"
#include "stack/stack.h"
#include "sys/sockets.h"

namespace brindlemoor::engine {

namespace {

constexpr std::uint8_t icmp_protocol = 1;
constexpr std::uint8_t type_echo_reply = 0;
constexpr std::uint8_t type_unreachable = 3;
constexpr std::uint8_t type_echo_request = 8;
constexpr std::uint8_t type_time_exceeded = 11;
constexpr std::uint8_t type_parameter_problem = 12;
constexpr std::size_t echo_header_len = 8;
// An answer carries at most the echo's data plus the IP and ICMP headers (with room for IP options) of the
// reply, or of an error message quoting our echo.
constexpr std::size_t answer_room = 2 * 60 + 2 * echo_header_len;

// The IPv4 header's length and the bytes after it, when `packet` starts with a plausible IPv4 header.
std::optional<std::span<const std::uint8_t>> ipv4_payload(std::span<const std::uint8_t> packet,
                                                          asio::ip::address_v4* source) {
  if (packet.size() < 20 || (packet[0] >> 4) != 4) return std::nullopt;
  const std::size_t header_len = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
  if (header_len < 20 || header_len > packet.size() || packet[9] != icmp_protocol) return std::nullopt;
  if (source) *source = asio::ip::address_v4({packet[12], packet[13], packet[14], packet[15]});
  return packet.subspan(header_len);
}

bool tag_matches(std::span<const std::uint8_t> message, const EchoTag& tag) {
  return std::equal(tag.begin(), tag.end(), message.begin() + 4);
}

}  // namespace

std::optional<EchoRequest> parse_echo_request(std::uint8_t protocol, bool to_ipv4,
                                              std::span<const std::uint8_t> message) {
  if (protocol != icmp_protocol || !to_ipv4 || message.size() < echo_header_len) return std::nullopt;
  if (message[0] != type_echo_request || message[1] != 0) return std::nullopt;
  EchoRequest request{};
  std::copy_n(message.begin() + 4, request.tag.size(), request.tag.begin());
  request.data = message.subspan(echo_header_len);
  return request;
}

std::vector<std::uint8_t> build_echo(std::uint8_t type, const EchoTag& tag,
                                     std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> message(echo_header_len + data.size());
  message[0] = type;
  std::copy(tag.begin(), tag.end(), message.begin() + 4);
  std::copy(data.begin(), data.end(), message.begin() + echo_header_len);
  const std::uint16_t checksum = stack::internet_checksum(message);
  message[2] = static_cast<std::uint8_t>(checksum >> 8);
  message[3] = static_cast<std::uint8_t>(checksum & 0xff);
  return message;
}

std::optional<EchoAnswer> read_echo_answer(std::span<const std::uint8_t> packet,
                                           const asio::ip::address_v4& destination, const EchoTag& tag) {
  asio::ip::address_v4 from;
  auto message = ipv4_payload(packet, &from);
  if (!message || message->size() < echo_header_len) return std::nullopt;
  const std::uint8_t type = (*message)[0];

  if (type == type_echo_reply) {
    if ((*message)[1] != 0 || from != destination || !tag_matches(*message, tag)) return std::nullopt;
    return EchoAnswer{EchoAnswer::reply, message->subspan(echo_header_len)};
  }
  if (type == type_unreachable || type == type_time_exceeded || type == type_parameter_problem) {
    // The error quotes the IP header of our echo and at least the first 8 bytes of its message.
    const auto quoted_packet = message->subspan(echo_header_len);
    auto quoted = ipv4_payload(quoted_packet, nullptr);
    if (!quoted || quoted->size() < echo_header_len) return std::nullopt;
    const asio::ip::address_v4 quoted_destination(
        {quoted_packet[16], quoted_packet[17], quoted_packet[18], quoted_packet[19]});
    if ((*quoted)[0] != type_echo_request || quoted_destination != destination ||
        !tag_matches(*quoted, tag)) {
      return std::nullopt;
    }
    return EchoAnswer{EchoAnswer::refused, {}};
  }
  return std::nullopt;
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> icmp_echo(
    asio::ip::address_v4 source, std::uint32_t if_index, asio::ip::address_v4 destination, EchoTag tag,
    std::span<const std::uint8_t> data, std::uint8_t ttl, std::chrono::milliseconds limit) {
  auto native = sys::open_pinned_socket(asio::ip::address(source), if_index, sys::SocketType::icmp);
  if (!native) co_return std::nullopt;
  std::error_code ec;
  asio::ip::icmp::socket socket(co_await asio::this_coro::executor);
  socket.assign(asio::ip::icmp::v4(), native->get(), ec);
  if (ec) co_return std::nullopt;
  native->release();
  socket.set_option(asio::ip::unicast::hops(ttl), ec);
  if (ec) co_return std::nullopt;

  const auto request = build_echo(type_echo_request, tag, data);
  co_await socket.async_send_to(asio::buffer(request), asio::ip::icmp::endpoint(destination, 0),
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;

  // The socket sees every ICMP packet that reaches the link: wait for the one that answers this echo.
  auto answer = [&]() -> asio::awaitable<std::optional<std::vector<std::uint8_t>>> {
    std::vector<std::uint8_t> buffer(data.size() + answer_room);
    for (;;) {
      std::error_code receive_error;
      const std::size_t n = co_await socket.async_receive(
          asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, receive_error));
      if (receive_error) co_return std::nullopt;
      auto seen = read_echo_answer(std::span<const std::uint8_t>(buffer.data(), n), destination, tag);
      if (!seen) continue;
      if (seen->kind == EchoAnswer::refused) co_return std::nullopt;
      co_return std::vector<std::uint8_t>(seen->data.begin(), seen->data.end());
    }
  };
  auto outcome = co_await rt::timeout(limit, answer());
  if (!outcome) co_return std::nullopt;
  co_return std::move(*outcome);
}

asio::awaitable<void> serve_icmp(stack::TransportPacket packet, std::shared_ptr<net::Router> router) {
  auto request = parse_echo_request(packet.protocol, !packet.destination.is_v6(), packet.payload);
  if (!request) co_return;
  const auto destination = packet.destination.to_asio().to_v4();

  // The same key as a UDP flow to that address; one link, no second attempt.
  const std::string key = net::ipv4_text(destination);
  std::optional<net::LinkInfo> info;
  if (auto link = router->pick_link(false, key)) info = net::link_info(*link);
  if (!info || !info->ipv4) co_return;

  auto answer = co_await icmp_echo(*info->ipv4, info->if_index, destination, request->tag, request->data,
                                   echo_ttl, echo_limit);
  if (!answer) co_return;
  // The far end's data goes back, not the request's. A stack that has stopped refuses it; nobody is told.
  (void)packet.send_back(build_echo_reply(request->tag, *answer));
}

}  // namespace brindlemoor::engine
