#pragma once
// TCP flows: the task that carries one TCP connection captured by the user-space stack. It checks that some
// link can carry the destination's family, reads the first bytes of web connections for the host name,
// connects through a link the dialer chooses by the routing key, sends the bytes read first and relays
// both directions until the connection ends or the flow is asked to close. The application never sees the
// sniffing: its bytes are held back and sent first on the outbound connection.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/flows.h"
#include "engine/sniff.h"
#include "engine/tcp_relay.h"
#include "log/log.h"
#include "net/dialer.h"
#include "net/ip_text.h"
#include "rt/asio_tokens.h"
#include "rt/one_thread.h"
#include "rt/time.h"

namespace brindlemoor::stack {
class TcpStream;
}

namespace brindlemoor::engine {

inline constexpr std::string_view tcp_log_target = "brindlemoor_lib::engine::tcp";
// How long the first bytes of a web connection are waited for, and how many are looked at, at most.
inline constexpr std::chrono::milliseconds sniff_limit{400};
inline constexpr std::size_t sniff_chunk = 4096;

// Ports whose first bytes are read for a host name before dialling.
constexpr bool is_web_port(std::uint16_t port) {
  return port == 80 || port == 443 || port == 8080 || port == 8443;
}

// The task body of one TCP flow. Once the flow is connected, its relay carries it on by itself with the
// flow's guard, and the task ends. Ends quietly or with one Debug or Trace record; never fails.
asio::awaitable<void> serve_tcp(stack::TcpStream stream, std::shared_ptr<net::Dialer> dialer,
                                FlowGuard guard);

// One read bounded by `deadline`: its outcome, or nothing when the deadline came first and the read had not
// completed. A read that completed is never dropped, even when the deadline passed at the same moment: its
// bytes are gone from the stream, and an end of stream or a failure that came with the deadline still ends
// the flow.
template <ByteStream App>
asio::awaitable<std::optional<Result<std::size_t>>> read_before(App& stream, std::span<std::uint8_t> buffer,
                                                                rt::Clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  auto [order, read_error, read, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, stream.read(buffer), asio::experimental::deferred),
          timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_await detail::end_if_cancelled();
  if (read_error) std::rethrow_exception(read_error);
  // The deadline came first and the read was only cancelled: nothing came.
  if (order[0] == 1 && !read && read.error().kind() == ErrorKind::cancelled) co_return std::nullopt;
  co_return std::move(read);
}

// Reads the application's first bytes until a host name is found or can't be, 16384 bytes are held, or the
// time runs out; stores a host found in `flow.host`. Nothing when the application ended or failed first.
template <ByteStream App>
asio::awaitable<std::optional<std::vector<std::uint8_t>>> sniff_first_bytes(App& stream, Flow& flow) {
  const auto deadline = rt::Clock::now() + sniff_limit;
  std::vector<std::uint8_t> initial;
  while (initial.size() < http_give_up_length) {
    const std::size_t held = initial.size();
    initial.resize(held + sniff_chunk);
    auto read = co_await read_before(stream, std::span<std::uint8_t>(initial).subspan(held), deadline);
    if (!read) {  // the deadline passed: go on with what came
      initial.resize(held);
      break;
    }
    if (!*read || **read == 0) co_return std::nullopt;
    initial.resize(held + **read);
    auto sniffed = sniff_host(initial);
    if (sniffed.kind == SniffResult::NeedMore) continue;
    if (sniffed.kind == SniffResult::Host) flow.host.set(std::move(sniffed.host));
    break;
  }
  co_return initial;
}

// The flow's routing key: the routing domain of its host name, else its destination address.
inline std::string routing_key(const Flow& flow) {
  if (const std::string* host = flow.host.get()) return std::string(routing_domain(*host));
  return net::ip_text(flow.destination.ip);
}

// The outbound side of a flow that is connected, with the bytes held back while sniffing sent first.
struct ConnectedFlow {
  net::LinkLease lease;
  BasicSocketStream<net::TcpSocket> outbound;
};

// Everything before the relay: sniffing, the routing key, the dial and the held bytes. Nothing when the flow
// ends here. Its own coroutine, so that none of its state stays with a flow while the relay runs.
template <ByteStream App>
asio::awaitable<std::optional<ConnectedFlow>> connect_flow(App& stream, net::Dialer& dialer, Flow& flow) {
  const SocketAddress& destination = flow.destination;
  std::vector<std::uint8_t> initial;
  if (is_web_port(destination.port)) {
    auto sniffed = co_await sniff_first_bytes(stream, flow);
    if (!sniffed) co_return std::nullopt;
    initial = std::move(*sniffed);
  }
  const std::string key = routing_key(flow);

  auto connected = co_await dialer.connect_tcp(destination.tcp(), key);
  if (!connected) {
    BM_DEBUG(tcp_log_target, "tcp {} ({}): {}", destination.text(), key, connected.error().message());
    co_return std::nullopt;
  }
  std::error_code local_ec;
  const asio::ip::tcp::endpoint local = connected->stream.local_endpoint(local_ec);
  flow.set_link(net::shared_id(connected->lease.link()), local_ec ? asio::ip::address() : local.address());
  ConnectedFlow out{std::move(connected->lease),
                    BasicSocketStream<net::TcpSocket>(std::move(connected->stream))};

  if (!initial.empty()) {
    if (!co_await write_all(out.outbound, std::span<const std::uint8_t>(initial))) co_return std::nullopt;
    out.lease.add_tx(initial.size());
    flow.tx_bytes.fetch_add(initial.size(), std::memory_order_relaxed);
  }
  co_return std::move(out);
}

// Where a flow's relay reports its end: an error is logged, then `done` runs (the flow has left the table by
// then). The relay keeps the flow alive while this runs: a pointer is all it holds.
template <class Done>
struct RelayEnded {
  const Flow* flow;
  [[no_unique_address]] Done done;

  void operator()(std::error_code ec, const std::optional<Result<void>>& outcome) {
    if (!ec && outcome && !*outcome)
      BM_TRACE(tcp_log_target, "tcp {}: {}", flow->destination.text(), outcome->error().message());
    done();
  }
};

struct NothingMore {
  void operator()() const {}
};

// serve_tcp over any application stream: once connected, the relay takes the stream, the outbound side, the
// lease and the guard, and this returns while the relay goes on; `done` runs when the relay has ended. A flow
// that ends before its relay lets go of the application's stream first, then of the guard.
template <class App, class Done = NothingMore>
  requires ByteStream<App> && RelayStream<App>
asio::awaitable<void> carry_tcp(FlowGuard guard, std::shared_ptr<net::Dialer> dialer, App stream,
                                Done done = {}) {
  std::shared_ptr<Flow> flow = guard.flow();
  if (!dialer->router().can_carry(net::family_of(flow->destination.ip))) co_return;
  std::optional<ConnectedFlow> connected = co_await connect_flow(stream, *dialer, *flow);
  if (!connected) co_return;
  // The relay goes on where this task ran: on a context that one thread runs, through its plain executor
  // (no strand to keep to), which keeps the relay and its pending operations small.
  auto relay_on = [&](const auto& executor) {
    async_relay_tcp(executor, std::move(stream), std::move(connected->outbound), std::move(connected->lease),
                    std::move(guard), RelayEnded<Done>{flow.get(), std::move(done)});
  };
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  if (rt::runs_on_one_thread(executor)) {
    relay_on(*executor.target<asio::io_context::executor_type>());
  } else {
    relay_on(executor);
  }
}

}  // namespace brindlemoor::engine
