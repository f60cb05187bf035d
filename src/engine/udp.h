#pragma once
// UDP flows: the task that carries the datagrams between one application socket and one destination through a
// UDP socket pinned to a link chosen by the dialer (keyed by the destination address), until the stack ends
// the flow's stream, an error occurs, or a flow to port 53 has had every query answered.
//
// Datagrams are carried whole up to the largest a UDP header can describe: the stack reassembles fragmented
// ones, so a 1500-byte limit would cut or drop real traffic (large DNS answers, QUIC, games).
//
// Most flows sit idle most of their life (a finished exchange waits for the stack's idle time-out), so an
// idle flow is one relay object with its two pending reads: the flow's task ends once the outbound socket is
// there, the relay is driven by completion handlers, and it holds a buffer only while a datagram is being
// passed on.

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/flows.h"
#include "engine/relay_buffer.h"
#include "net/dialer.h"
#include "sys/slab.h"

namespace brindlemoor::stack {
class UdpStream;
}

namespace brindlemoor::engine {

inline constexpr std::string_view udp_log_target = "brindlemoor_lib::engine::udp";
// The largest UDP payload (the 16-bit length less the 8-byte header).
inline constexpr std::size_t max_datagram = 65535 - 8;
// UDP flows open at once, at most. Each holds a socket and its buffers, and anything that sends from many
// ports (a flood, a scan) would otherwise hold them all for the idle time-out: a new flow beyond this ends
// the one idle longest, as a connection-tracking table drops its oldest entry.
inline constexpr std::size_t max_udp_flows = 1024;

// A datagram stream as the UDP relay uses it. `async_receive_datagram` hands over one whole datagram
// (void(std::error_code, std::vector<std::uint8_t>); an empty one is a datagram like any other, an error the
// end of the stream),
// `cancel` ends a pending receive, `give_back` returns a datagram received and not passed on (the stream's
// next reader gets it), and `async_send` writes one datagram (void(std::error_code, std::size_t)).
// Both operations complete through the handler's associated executor.
template <class S>
concept DatagramStream = requires(S& s, asio::const_buffer out, std::vector<std::uint8_t> back) {
  s.async_receive_datagram(asio::detached);
  s.async_send(out, asio::detached);
  s.give_back(std::move(back));
  s.cancel();
};

// The task body of one UDP flow: opens the outbound socket and hands the flow to its relay. Ends quietly or
// with one Debug record; never fails.
asio::awaitable<void> serve_udp(stack::UdpStream stream, std::shared_ptr<net::Dialer> dialer,
                                FlowGuard guard);

// One UDP flow's relay: passes datagrams both ways between the application and the connected, non-blocking
// outbound socket, a read pending on each side and a datagram passed on whole before its side reads again.
// It ends when a side ends or fails, for a flow to port 53 once every datagram it sent has had an answer, or
// when the flow is cancelled (it is the flow's carrier: the cancel reaches it from any thread).
//
// It owns the stream, the socket, the flow's lease and its guard, and keeps itself alive until it has ended
// and every operation it started has come back; then it lets go of the lease, then of the guard (the flow
// leaves the table), and calls `done` with operation_aborted when it was cancelled, success otherwise. Its
// handlers run on the socket's executor, one at a time.
template <DatagramStream App, class Done>
class UdpRelay final : public FlowCarrier, public std::enable_shared_from_this<UdpRelay<App, Done>> {
 public:
  UdpRelay(App app, net::LeasedUdpSocket outbound, FlowGuard guard, Done done)
      : guard_(std::move(guard)),
        lease_(std::move(outbound.lease)),
        socket_(std::move(outbound.socket)),
        app_(std::move(app)),
        done_(std::move(done)),
        buffers_(asio::use_service<RelayBufferPool>(
            asio::query(socket_.get_executor(), asio::execution::context))),
        ends_on_answers_(flow().destination.port == 53) {}
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;
  ~UdpRelay() { give_back_reply(); }

  void start() {
    self_ = this->shared_from_this();
    receive_from_app();
    wait_for_destination();
    // A cancel made before now arrives at once.
    flow().hand_over(*this);
  }

  void abort() override {
    asio::post(socket_.get_executor(), [self = this->shared_from_this()] { self->end(/*aborted=*/true); });
  }
  // A UDP flow does not wait for its close request: losing its network cancels it.
  void close() override { abort(); }

 private:
  // A completion handler that runs `Method` on the relay: no more than a pointer, so that the operations that
  // wait while the flow is idle stay small. The socket's operations run it on the socket's executor.
  template <auto Method>
  struct Step {
    template <class... Args>
    void operator()(Args&&... args) const {
      (relay->*Method)(std::forward<Args>(args)...);
    }
    UdpRelay* relay;
  };
  // The same for the application's stream, which completes through the handler's executor: the socket's.
  template <auto Method>
  struct AppStep : Step<Method> {
    using executor_type = asio::any_io_executor;
    executor_type get_executor() const noexcept { return this->relay->socket_.get_executor(); }
  };

  // Application to destination.

  void receive_from_app() {
    ++pending_;
    app_.async_receive_datagram(AppStep<&UdpRelay::received_from_app>{{this}});
  }

  void received_from_app(std::error_code ec, std::vector<std::uint8_t> datagram) {
    --pending_;
    if (ending_) {
      // Taken as the relay ended: it goes to whatever carries the pair's datagrams next.
      if (!ec) app_.give_back(std::move(datagram));
      return settle();
    }
    if (ec) return end();  // the stream ended or failed; an empty datagram is carried like any other
    // A flow that is being pushed out or closed sends nothing more: the answer would find its socket gone.
    // The datagram goes to the pair's next flow instead.
    if (!flow().begin_activity(Flow::Clock::now())) {
      app_.give_back(std::move(datagram));
      return end(/*aborted=*/true);
    }
    // Counted before the send so that an answer racing the send's completion finds it.
    ++unanswered_;
    std::error_code sent;
    socket_.send(asio::buffer(datagram), 0, sent);
    // The refusal of an earlier datagram can surface on this send instead of the next receive; it says
    // nothing about this datagram, which goes out on a second try.
    if (sent == asio::error::connection_refused) socket_.send(asio::buffer(datagram), 0, sent);
    if (sent == asio::error::would_block || sent == asio::error::try_again) {
      // The socket's send buffer is full: the datagram goes out once there is room.
      upload_ = std::move(datagram);
      ++pending_;
      socket_.async_send(asio::buffer(upload_), Step<&UdpRelay::sent_when_room>{this});
      return;
    }
    sent_to_destination(datagram.size(), sent);
    receive_from_app();
  }

  void sent_when_room(std::error_code ec, std::size_t n) {
    --pending_;
    upload_ = {};
    if (ending_) return settle();
    sent_to_destination(n, ec);
    receive_from_app();
  }

  void sent_to_destination(std::size_t n, std::error_code ec) {
    if (ec) {  // the datagram is lost; the flow goes on
      unanswered_ = unanswered_ > 0 ? unanswered_ - 1 : 0;
      return;
    }
    lease_.add_tx(n);
    flow().tx_bytes.fetch_add(n, std::memory_order_relaxed);
  }

  // Destination to application.

  void wait_for_destination() {
    ++pending_;
    socket_.async_wait(asio::socket_base::wait_read, Step<&UdpRelay::destination_readable>{this});
  }

  void destination_readable(std::error_code ec) {
    --pending_;
    if (ending_) return settle();
    if (ec) return end();
    // The next datagram's size, so that it is never cut to the buffer; when the socket cannot tell, room for
    // the largest.
    std::size_t size = socket_.available(ec);
    if (ec) size = max_datagram;
    reply_size_ = static_cast<std::uint32_t>(
        std::max(relay_buffer_start, std::bit_ceil(std::max<std::size_t>(size, 1))));
    reply_ = buffers_.take(reply_size_);
    reply_length_ =
        static_cast<std::uint32_t>(socket_.receive(asio::buffer(reply_.get(), reply_size_), 0, ec));
    if (ec == asio::error::would_block || ec == asio::error::try_again ||
        ec ==
            asio::error::connection_refused) {  // nothing there after all, or an earlier datagram was refused
      give_back_reply();
      return wait_for_destination();
    }
    if (ec) {
      give_back_reply();
      return end();
    }
    ++pending_;
    app_.async_send(asio::const_buffer(reply_.get(), reply_length_), AppStep<&UdpRelay::sent_to_app>{{this}});
  }

  void sent_to_app(std::error_code ec, std::size_t written) {
    --pending_;
    const std::size_t n = reply_length_;
    give_back_reply();
    if (ending_) return settle();
    // A datagram larger than the application's side can carry (an IPv6 jumbogram) is dropped; the flow goes
    // on.
    if (ec == asio::error::message_size) return wait_for_destination();
    if (ec || written != n) return end();
    lease_.add_rx(n);
    flow().rx_bytes.fetch_add(n, std::memory_order_relaxed);
    flow().touch(Flow::Clock::now());
    answered();
  }

  void answered() {
    const std::uint32_t old = unanswered_;
    unanswered_ = old > 0 ? old - 1 : 0;
    if (old <= 1 && ends_on_answers_) return end();
    wait_for_destination();
  }

  void give_back_reply() {
    if (reply_) buffers_.give_back(std::move(reply_), reply_size_);
  }

  // The end: whatever is still pending is cancelled, and the relay finishes once it has come back.
  void end(bool aborted = false) {
    if (ending_) return;
    ending_ = true;
    aborted_ = aborted;
    std::error_code ignored;
    socket_.cancel(ignored);
    app_.cancel();
    settle();
  }

  // Finishes once ended and every operation came back, after letting go of the flow: its lease, then its
  // guard.
  void settle() {
    if (pending_ > 0 || !self_) return;
    const std::shared_ptr<UdpRelay> self = std::move(self_);
    flow().let_go(*this);
    {
      const net::LinkLease lease = std::move(lease_);
    }
    {
      const FlowGuard guard = std::move(guard_);
    }
    std::move(done_)(aborted_ ? asio::error::operation_aborted : std::error_code{});
  }

  Flow& flow() const { return *guard_.flow(); }

  FlowGuard guard_;
  net::LinkLease lease_;
  asio::ip::udp::socket socket_;
  App app_;
  Done done_;
  RelayBufferPool& buffers_;
  std::shared_ptr<UdpRelay> self_;  // while it runs
  // The application's datagram while it waits for room in the socket's send buffer.
  std::vector<std::uint8_t> upload_;
  // The destination's datagram while it is passed on: the buffer, its size and the datagram's length.
  RelayBufferPool::Storage reply_;
  std::uint32_t reply_size_ = 0;
  std::uint32_t reply_length_ = 0;
  // Datagrams sent towards the destination less answers delivered, never below 0.
  std::uint32_t unanswered_ = 0;
  // Operations started whose handlers have not run yet.
  std::uint32_t pending_ = 0;
  bool ending_ = false;
  bool aborted_ = false;
  const bool ends_on_answers_;
};

// The flow's outbound socket: pinned to the link the dialer picks for the destination's address and connected
// to the destination, the flow's link noted. Nothing, after one Debug record, when either step fails.
std::optional<net::LeasedUdpSocket> open_udp_socket(net::Dialer& dialer, Flow& flow,
                                                    const asio::any_io_executor& executor);

// What a flow's relay does at its end when nobody waits for it: nothing.
struct UdpRelayEnded {
  void operator()(std::error_code) const {}
};

// serve_udp over any application datagram stream: once the outbound socket is there, the relay takes it
// with the stream, the lease and the guard, and this returns while the relay goes on; `done` runs with the
// relay's end (void(std::error_code)).
template <DatagramStream App, class Done = UdpRelayEnded>
asio::awaitable<void> carry_udp(App app, std::shared_ptr<net::Dialer> dialer, FlowGuard guard,
                                Done done = {}) {
  std::optional<net::LeasedUdpSocket> outbound =
      open_udp_socket(*dialer, *guard.flow(), co_await asio::this_coro::executor);
  if (!outbound) co_return;
  std::allocate_shared<UdpRelay<App, Done>>(sys::SlabAllocator<UdpRelay<App, Done>>(), std::move(app),
                                            std::move(*outbound), std::move(guard), std::move(done))
      ->start();
}

}  // namespace brindlemoor::engine
