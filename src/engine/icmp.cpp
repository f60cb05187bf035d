#include "engine/icmp.h"

#include <algorithm>
#include <asio/ip/icmp.hpp>
#include <asio/ip/unicast.hpp>
#include <asio/use_awaitable.hpp>
#include <map>
#include <mutex>
#include <random>
#include <unordered_map>
#include <utility>

#include "net/ip_text.h"
#include "rt/asio_tokens.h"
#include "rt/notify.h"
#include "rt/task.h"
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
// The largest IPv4 packet: an echo socket reads whole packets.
constexpr std::size_t max_ipv4_packet = 65535;

struct Ipv4Icmp {
  asio::ip::address_v4 source;
  asio::ip::address_v4 destination;
  std::span<const std::uint8_t> message;
};

// The addresses and the ICMP message of `packet`, when it starts with a plausible IPv4 header of an ICMP
// packet.
std::optional<Ipv4Icmp> ipv4_icmp(std::span<const std::uint8_t> packet) {
  if (packet.size() < 20 || (packet[0] >> 4) != 4) return std::nullopt;
  const std::size_t header_len = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
  if (header_len < 20 || header_len > packet.size() || packet[9] != icmp_protocol) return std::nullopt;
  return Ipv4Icmp{asio::ip::address_v4({packet[12], packet[13], packet[14], packet[15]}),
                  asio::ip::address_v4({packet[16], packet[17], packet[18], packet[19]}),
                  packet.subspan(header_len)};
}

EchoTag tag_of(std::span<const std::uint8_t> message) {
  EchoTag tag{};
  std::copy_n(message.begin() + 4, tag.size(), tag.begin());
  return tag;
}

}  // namespace

std::optional<EchoRequest> parse_echo_request(std::uint8_t protocol, bool to_ipv4,
                                              std::span<const std::uint8_t> message) {
  if (protocol != icmp_protocol || !to_ipv4 || message.size() < echo_header_len) return std::nullopt;
  if (message[0] != type_echo_request || message[1] != 0) return std::nullopt;
  return EchoRequest{tag_of(message), message.subspan(echo_header_len)};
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

std::optional<EchoAnswer> read_echo_answer(std::span<const std::uint8_t> packet) {
  const std::optional<Ipv4Icmp> received = ipv4_icmp(packet);
  if (!received || received->message.size() < echo_header_len) return std::nullopt;
  const std::span<const std::uint8_t> message = received->message;

  if (message[0] == type_echo_reply) {
    if (message[1] != 0) return std::nullopt;
    return EchoAnswer{EchoAnswer::reply, received->source, tag_of(message), message.subspan(echo_header_len)};
  }
  if (message[0] == type_unreachable || message[0] == type_time_exceeded ||
      message[0] == type_parameter_problem) {
    // The error quotes the IP header of the echo and at least the first 8 bytes of its message.
    const std::optional<Ipv4Icmp> quoted = ipv4_icmp(message.subspan(echo_header_len));
    if (!quoted || quoted->message.size() < echo_header_len || quoted->message[0] != type_echo_request) {
      return std::nullopt;
    }
    return EchoAnswer{EchoAnswer::refused, quoted->destination, tag_of(quoted->message), {}};
  }
  return std::nullopt;
}

// ---- the shared echo sockets ----

namespace {

// One echo waiting for its answer.
struct PendingEcho {
  explicit PendingEcho(asio::ip::address_v4 destination) : destination(destination) {}

  const asio::ip::address_v4 destination;
  // When it was sent, in the order of its socket's echoes; written under the sockets' mutex.
  std::uint64_t sent = 0;
  // Written under the sockets' mutex before `answered` is notified; read after it.
  std::optional<std::vector<std::uint8_t>> reply;
  rt::Notify answered;
};

// The socket of one link address and the echoes waiting on it, by sequence number.
struct LinkSocket {
  LinkSocket(asio::ip::icmp::socket socket, std::uint16_t identifier)
      : socket(std::move(socket)), identifier(identifier) {}

  // Received from only by its receive loop; sent on and closed only under the sockets' mutex.
  asio::ip::icmp::socket socket;
  const std::uint16_t identifier;
  std::uint16_t next_sequence = 0;
  std::uint64_t next_sent = 0;
  std::unordered_map<std::uint16_t, std::shared_ptr<PendingEcho>> pending;
  rt::Task<void> receiver;
};

// A link address: interface index and IPv4 address.
using SocketKey = std::pair<std::uint32_t, std::uint32_t>;

}  // namespace

struct EchoSockets::State {
  State(asio::any_io_executor executor, Options options)
      : executor(std::move(executor)), options(options), identifiers(std::random_device{}()) {}

  const asio::any_io_executor executor;
  const Options options;
  std::mutex mutex;
  std::minstd_rand identifiers;                              // guarded by `mutex`
  std::map<SocketKey, std::shared_ptr<LinkSocket>> sockets;  // guarded by `mutex`
};

namespace {

using State = EchoSockets::State;

// Takes a link's socket out of service once its receive loop ends, however it ends: it leaves the table, its
// waiting echoes end unanswered and it is closed.
class Retirement {
 public:
  Retirement(std::shared_ptr<State> state, SocketKey key, std::shared_ptr<LinkSocket> link)
      : state_(std::move(state)), key_(key), link_(std::move(link)) {}
  Retirement(const Retirement&) = delete;
  Retirement& operator=(const Retirement&) = delete;
  ~Retirement() {
    std::vector<std::shared_ptr<PendingEcho>> unanswered;
    {
      std::lock_guard lock(state_->mutex);
      if (auto it = state_->sockets.find(key_); it != state_->sockets.end() && it->second == link_) {
        state_->sockets.erase(it);
      }
      for (auto& [sequence, echo] : link_->pending) unanswered.push_back(std::move(echo));
      link_->pending.clear();
      std::error_code ignored;
      link_->socket.close(ignored);
    }
    for (const auto& echo : unanswered) echo->answered.notify_one();
  }

 private:
  std::shared_ptr<State> state_;
  SocketKey key_;
  std::shared_ptr<LinkSocket> link_;
};

// Hands every answer that reaches the socket to the echo it answers, until the socket has been idle (no echo
// waiting) for the idle time, or fails, or the loop is aborted.
asio::awaitable<void> receive_answers(std::shared_ptr<State> state, SocketKey key,
                                      std::shared_ptr<LinkSocket> link) {
  Retirement retirement(state, key, link);
  std::vector<std::uint8_t> buffer(max_ipv4_packet);
  for (;;) {
    auto received = co_await rt::timeout(
        state->options.idle,
        link->socket.async_receive(asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable)));
    if (!received) {
      std::lock_guard lock(state->mutex);
      if (link->pending.empty()) co_return;
      continue;
    }
    const auto [ec, n] = *received;
    if (ec) co_return;

    const std::optional<EchoAnswer> answer =
        read_echo_answer(std::span<const std::uint8_t>(buffer.data(), n));
    if (!answer || answer->tag[0] != (link->identifier >> 8) || answer->tag[1] != (link->identifier & 0xff)) {
      continue;  // the socket sees every ICMP packet for its address
    }
    const auto sequence = static_cast<std::uint16_t>((answer->tag[2] << 8) | answer->tag[3]);
    std::shared_ptr<PendingEcho> echo;
    {
      std::lock_guard lock(state->mutex);
      const auto it = link->pending.find(sequence);
      if (it == link->pending.end() || it->second->destination != answer->peer) continue;
      echo = std::move(it->second);
      link->pending.erase(it);
      if (answer->kind == EchoAnswer::reply) echo->reply.emplace(answer->data.begin(), answer->data.end());
    }
    echo->answered.notify_one();
  }
}

// Room for one more echo to `destination` on a socket whose echoes in flight are at their bound. The bound is
// shared between destinations: an echo gets in only in place of the oldest echo of the destination that
// holds the most, and only when that destination holds more than `destination` does. So a sweep over silent
// hosts, or a flood towards one, keeps its share but can never keep a live host's echoes out, while echoes to
// a single destination still stop at the bound. The echo that made room, already out of the socket's table,
// or null when there is no room. Called under the sockets' mutex.
std::shared_ptr<PendingEcho> make_room(LinkSocket& link, asio::ip::address_v4 destination) {
  std::unordered_map<std::uint32_t, std::uint32_t> held;
  held.reserve(link.pending.size());
  for (const auto& [sequence, echo] : link.pending) ++held[echo->destination.to_uint()];
  const std::uint32_t own = held[destination.to_uint()];
  std::uint32_t most = 0;
  for (const auto& [address, count] : held) most = std::max(most, count);
  if (own >= most) return nullptr;
  // Of the destinations that hold the most, the echo waiting longest.
  auto oldest = link.pending.end();
  for (auto it = link.pending.begin(); it != link.pending.end(); ++it) {
    if (held[it->second->destination.to_uint()] != most) continue;
    if (oldest == link.pending.end() || it->second->sent < oldest->second->sent) oldest = it;
  }
  std::shared_ptr<PendingEcho> evicted = std::move(oldest->second);
  link.pending.erase(oldest);
  return evicted;
}

// A new socket for the link address, its receive loop started. Called under the sockets' mutex.
Result<std::shared_ptr<LinkSocket>> open_link_socket(const std::shared_ptr<State>& state, SocketKey key,
                                                     asio::ip::address_v4 source, std::uint32_t if_index) {
  Result<sys::OwnedSocket> native =
      sys::open_pinned_socket(asio::ip::address(source), if_index, sys::SocketType::icmp);
  if (!native) return fail(native.error());
  std::error_code ec;
  asio::ip::icmp::socket socket(state->executor);
  socket.assign(asio::ip::icmp::v4(), native->get(), ec);
  if (ec) return fail(Error::from(ec));
  native->release();
  socket.set_option(asio::ip::unicast::hops(state->options.ttl), ec);
  if (!ec) socket.non_blocking(true, ec);  // sends never wait while the mutex is held
  if (ec) return fail(Error::from(ec));

  const auto identifier = static_cast<std::uint16_t>(state->identifiers());
  auto link = std::make_shared<LinkSocket>(std::move(socket), identifier);
  link->receiver = rt::spawn(state->executor, receive_answers(state, key, link));
  return link;
}

}  // namespace

EchoSockets::EchoSockets(asio::any_io_executor executor) : EchoSockets(std::move(executor), Options{}) {}

EchoSockets::EchoSockets(asio::any_io_executor executor, Options options)
    : state_(std::make_shared<State>(std::move(executor), options)) {}

EchoSockets::~EchoSockets() {
  std::lock_guard lock(state_->mutex);
  for (const auto& [key, link] : state_->sockets) link->receiver.abort();
}

std::size_t EchoSockets::open_sockets() const {
  std::lock_guard lock(state_->mutex);
  return state_->sockets.size();
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> EchoSockets::echo(
    asio::ip::address_v4 source, std::uint32_t if_index, asio::ip::address_v4 destination,
    std::span<const std::uint8_t> data, std::chrono::milliseconds limit) {
  const auto echo = std::make_shared<PendingEcho>(destination);
  const SocketKey key{if_index, source.to_uint()};
  std::shared_ptr<LinkSocket> link;
  std::uint16_t sequence = 0;
  // The echo that made room for this one ends unanswered, told once the mutex is released.
  std::shared_ptr<PendingEcho> evicted;
  bool sent = false;
  {
    std::lock_guard lock(state_->mutex);
    std::shared_ptr<LinkSocket>& slot = state_->sockets[key];
    if (!slot) {
      Result<std::shared_ptr<LinkSocket>> opened = open_link_socket(state_, key, source, if_index);
      if (!opened) {
        state_->sockets.erase(key);
        co_return std::nullopt;
      }
      slot = std::move(*opened);
    }
    link = slot;
    if (link->pending.size() >= state_->options.in_flight_limit) {
      evicted = make_room(*link, destination);
      if (!evicted) co_return std::nullopt;
    }
    do {
      sequence = link->next_sequence++;
    } while (link->pending.contains(sequence));

    // Registered before it is sent, so that even an instant answer finds it.
    const EchoTag tag{static_cast<std::uint8_t>(link->identifier >> 8),
                      static_cast<std::uint8_t>(link->identifier & 0xff),
                      static_cast<std::uint8_t>(sequence >> 8), static_cast<std::uint8_t>(sequence & 0xff)};
    const std::vector<std::uint8_t> request = build_echo(type_echo_request, tag, data);
    std::error_code ec;
    link->socket.send_to(asio::buffer(request), asio::ip::icmp::endpoint(destination, 0), 0, ec);
    if (!ec) {
      echo->sent = link->next_sent++;
      link->pending.emplace(sequence, echo);
    }
    sent = !ec;
  }
  if (evicted) evicted->answered.notify_one();
  if (!sent) co_return std::nullopt;

  // However the wait ends (answer, time limit, abort), the echo no longer waits on the socket.
  struct Withdrawal {
    State& state;
    LinkSocket& link;
    std::uint16_t sequence;
    const PendingEcho* echo;
    ~Withdrawal() {
      std::lock_guard lock(state.mutex);
      if (auto it = link.pending.find(sequence); it != link.pending.end() && it->second.get() == echo) {
        link.pending.erase(it);
      }
    }
  } withdrawal{*state_, *link, sequence, echo.get()};
  (void)co_await rt::timeout(limit, echo->answered.notified());
  std::lock_guard lock(state_->mutex);
  co_return std::move(echo->reply);
}

asio::awaitable<void> serve_icmp(stack::TransportPacket packet, std::shared_ptr<net::Dialer> dialer,
                                 std::shared_ptr<EchoSockets> echoes) {
  auto request = parse_echo_request(packet.protocol, !packet.destination.is_v6(), packet.payload);
  if (!request) co_return;
  const auto destination = packet.destination.to_asio().to_v4();

  // The same key as a UDP flow to that address; one link, no second attempt.
  const std::string key = net::ipv4_text(destination);
  std::optional<net::LinkInfo> info;
  const net::DialRequest echo{.transport = net::Transport::icmp, .family = net::IpFamily::v4, .key = key};
  if (auto link = dialer->pick(echo)) info = net::link_info(*link);
  if (!info || !info->ipv4) co_return;

  auto answer = co_await echoes->echo(*info->ipv4, info->if_index, destination, request->data, echo_limit);
  if (!answer) co_return;
  // The application's own identifier and sequence go back with the far end's data. A stack that has stopped
  // refuses it; nobody is told.
  (void)packet.send_back(build_echo_reply(request->tag, *answer));
}

}  // namespace brindlemoor::engine
