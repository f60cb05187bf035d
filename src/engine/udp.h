#pragma once
// UDP flows: the task that carries the datagrams between one application socket and one destination through a
// UDP socket pinned to a link chosen by the router (keyed by the destination address), until the stack ends
// the flow's stream, an error occurs, or a flow to port 53 has had every query answered.
//
// Datagrams are carried whole up to the largest a UDP header can describe: the stack reassembles fragmented
// ones, so a 1500-byte limit would cut or drop real traffic (large DNS answers, QUIC, games).

#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/flows.h"
#include "engine/tcp_relay.h"
#include "log/log.h"
#include "net/dial.h"
#include "net/ip_text.h"
#include "net/router.h"
#include "rt/error.h"

namespace brindlemoor::stack {
class UdpStream;
}

namespace brindlemoor::engine {

inline constexpr std::string_view udp_log_target = "brindlemoor_lib::engine::udp";
// The largest UDP payload (the 16-bit length less the 8-byte header).
inline constexpr std::size_t max_datagram = 65535 - 8;
// The room given to a datagram whose size the socket could not tell.
inline constexpr std::size_t reply_buffer_start = 1500;
// UDP flows open at once, at most. Each holds a socket and its buffers, and anything that sends from many
// ports (a flood, a scan) would otherwise hold them all for the idle time-out: a new flow beyond this ends
// the one idle longest, as a connection-tracking table drops its oldest entry.
inline constexpr std::size_t max_udp_flows = 1024;

// A datagram stream as the UDP relay uses it: `receive_datagram` hands over one whole datagram (empty at the
// end of the stream), `send` writes one.
template <class S>
concept DatagramStream = requires(S& s, std::span<const std::uint8_t> out) {
  { s.receive_datagram() } -> std::same_as<asio::awaitable<Result<std::vector<std::uint8_t>>>>;
  { s.send(out) } -> std::same_as<asio::awaitable<Result<std::size_t>>>;
};

// The task body of one UDP flow. Ends quietly or with one Debug record; never fails.
asio::awaitable<void> serve_udp(stack::UdpStream stream, std::shared_ptr<net::Router> router,
                                std::shared_ptr<Flow> flow);

// Passes datagrams both ways between the application and the connected outbound socket until one side ends or
// fails; a flow to port 53 ends once every datagram it sent has had an answer.
template <DatagramStream App>
asio::awaitable<void> relay_udp(App& app, asio::ip::udp::socket& socket, const net::LinkLease& lease,
                                Flow& flow) {
  using asio::experimental::make_parallel_group;
  using asio::experimental::wait_for_one;
  const bool ends_on_answers = flow.destination.port == 53;
  // Datagrams sent towards the destination less answers delivered, never below 0. Both directions run on this
  // task's strand, so a plain counter serves.
  std::uint32_t unanswered = 0;

  auto upload = [&]() -> asio::awaitable<void> {
    // Each datagram comes over whole in a buffer of its own size: an idle flow holds none.
    for (;;) {
      auto datagram = co_await app.receive_datagram();
      if (!datagram || datagram->empty()) co_return;
      const std::vector<std::uint8_t>& buffer = *datagram;
      const std::size_t n = buffer.size();
      // Counted before the send so that an answer racing the send's completion finds it.
      ++unanswered;
      std::error_code ec;
      co_await socket.async_send(asio::buffer(buffer.data(), n),
                                 asio::redirect_error(asio::use_awaitable, ec));
      // The refusal of an earlier datagram can surface on this send instead of the next receive; it says
      // nothing about this datagram, which goes out on a second try.
      if (ec == asio::error::connection_refused) {
        co_await socket.async_send(asio::buffer(buffer.data(), n),
                                   asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec) {  // the datagram is lost; the flow goes on
        unanswered = unanswered > 0 ? unanswered - 1 : 0;
        continue;
      }
      lease.add_tx(n);
      flow.tx_bytes.fetch_add(n, std::memory_order_relaxed);
      flow.touch(Flow::Clock::now());
    }
  };

  auto download = [&]() -> asio::awaitable<void> {
    // Sized to the largest datagram seen: a flow that never had an answer holds no buffer.
    std::vector<std::uint8_t> buffer;
    for (;;) {
      // Wait for readiness, then learn the next datagram's size so that it is never cut to the buffer.
      std::error_code ec;
      co_await socket.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) co_return;
      std::size_t pending = socket.available(ec);
      if (ec)
        pending = reply_buffer_start;  // unknown: a typical datagram's room; a larger one grows it next time
      if (pending > buffer.size()) buffer.resize(std::min(pending, max_datagram));
      const std::size_t n = socket.receive(asio::buffer(buffer), 0, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      // An earlier datagram was refused by the destination: nothing for this one.
      if (ec == asio::error::connection_refused) continue;
      if (ec) co_return;

      if (n > 0) {
        auto written = co_await app.send(std::span<const std::uint8_t>(buffer.data(), n));
        if (!written || *written == 0) co_return;
        lease.add_rx(n);
        flow.rx_bytes.fetch_add(n, std::memory_order_relaxed);
        flow.touch(Flow::Clock::now());
      }
      // An empty datagram is not passed on but counts as an answer.
      const std::uint32_t old = unanswered;
      unanswered = old > 0 ? old - 1 : 0;
      if (old <= 1 && ends_on_answers) co_return;
    }
  };

  auto executor = co_await asio::this_coro::executor;
  auto [order, upload_error, download_error] =
      co_await make_parallel_group(asio::co_spawn(executor, upload(), asio::experimental::deferred),
                                   asio::co_spawn(executor, download(), asio::experimental::deferred))
          .async_wait(wait_for_one(), asio::use_awaitable);
  co_await detail::end_if_cancelled();
  const auto& error = order[0] == 0 ? upload_error : download_error;
  if (error) std::rethrow_exception(error);
}

// serve_udp over any application datagram stream.
template <DatagramStream App>
asio::awaitable<void> carry_udp(App& app, net::Router& router, Flow& flow) {
  const SocketAddress& destination = flow.destination;
  const std::string key = net::ip_text(destination.ip);
  auto dialled = net::dial_udp(router, destination.ip.is_v6(), key, co_await asio::this_coro::executor);
  if (!dialled) {
    BM_DEBUG(udp_log_target, "udp {}: {}", destination.text(), dialled.error().message());
    co_return;
  }
  auto& socket = dialled->socket;
  std::error_code ec;
  socket.connect(destination.udp(), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) {
    BM_DEBUG(udp_log_target, "udp {}: {}", destination.text(), Error::from(ec).message());
    co_return;
  }
  flow.link.set(dialled->lease.link()->id);
  co_await relay_udp(app, socket, dialled->lease, flow);
}

}  // namespace brindlemoor::engine
