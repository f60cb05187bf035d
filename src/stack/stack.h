#pragma once
// The user-space TCP/IP stack: it ends every TCP connection and UDP flow that applications send into a packet
// device and hands each to its user as a stream, one accepted item at a time.
//
//   auto stack = Stack::start(executor, make_tun_device(std::move(tun)), config);
//   for (;;) {
//     Result<Accepted> item = co_await stack.accept();   // an error once processing stopped
//     if (!item) break;
//     std::visit(..., std::move(*item));                  // TcpStream, UdpStream, TransportPacket,
//     NetworkData
//   }
//
// The stack answers applications as a kernel peer would: passive open for every destination address and port,
// IPv4 and IPv6, MSS and window scale, retransmission, out-of-order data held within the receive buffer, flow
// control both ways (a stream that is not read closes the application's window; a stream write waits while
// the application's unacknowledged bytes are at the send limit), orderly half-close each way, resets for
// segments of unknown connections, and fragment reassembly bounded in memory and time.
//
// Threads: the stack's state lives on one strand of the executor it is given. Every stream operation may be
// started from any thread; completion handlers run on their own associated executor (for coroutines: the
// coroutine's), never inside the stack. Every operation supports per-operation cancellation: a cancelled
// read, write, receive or accept completes with asio::error::operation_aborted and loses no data (bytes or
// items not delivered stay for the next operation).
//
// Lifetimes: dropping the Stack stops its processing (streams then fail); dropping a stream releases its
// connection (see TcpStream). A buffer given to an operation must stay valid until that operation completes.

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

#include "rt/error.h"
#include "stack/completion.h"
#include "stack/config.h"
#include "stack/device.h"
#include "stack/packet.h"
#include "stack/time_source.h"

namespace brindlemoor::stack {

class TcpStream;
class UdpStream;
struct TransportPacket;
struct NetworkData;

// The states of the stack's TCP connections. Each is opened passively by the application's SYN, so it starts
// in syn_received; the states named fin_wait_* and closing follow a FIN from this side first.
enum class TcpState : std::uint8_t {
  syn_received,
  established,
  close_wait,  // the application's FIN arrived
  fin_wait_1,  // our FIN is out
  fin_wait_2,  // our FIN was acknowledged
  closing,     // both FINs out, ours not yet acknowledged
  last_ack,    // the application's FIN, then ours
  time_wait,
  closed,
};
inline constexpr std::size_t tcp_state_count = 9;
std::string_view to_string(TcpState state);

// One item of the stack's accept operation.
using Accepted = std::variant<TcpStream, UdpStream, TransportPacket, NetworkData>;

// Room at the end of a connection's send queue, in pieces, for bytes written there straight from their
// source.
using SendRoom = std::span<const std::span<std::uint8_t>>;

// What a filler did with the room it was given: wrote `bytes` there (0: its source ended), or failed with
// `error` (asio::error::would_block: its source has nothing now).
struct Filled {
  std::error_code error{};
  std::size_t bytes = 0;
};

// A reference to a filler: a callable Filled(SendRoom) that outlives the write that uses it.
class FillRef {
 public:
  FillRef() = default;
  template <class F>
    requires(!std::same_as<std::remove_cv_t<F>, FillRef> && std::is_invocable_r_v<Filled, F&, SendRoom>)
  explicit FillRef(F& fill)
      : target_(&fill), call_([](void* target, SendRoom room) { return (*static_cast<F*>(target))(room); }) {}

  explicit operator bool() const { return call_ != nullptr; }
  Filled operator()(SendRoom room) const { return call_(target_, room); }

 private:
  void* target_ = nullptr;
  Filled (*call_)(void*, SendRoom) = nullptr;
};

namespace detail {
class RunningStack;
class TcpConn;
class UdpFlow;
using IoCompletion = Completion<std::error_code, std::size_t>;
using DatagramCompletion = Completion<std::error_code, std::vector<std::uint8_t>>;
using ErrorCompletion = Completion<std::error_code>;
void tcp_read(const std::shared_ptr<TcpConn>& conn, asio::mutable_buffer buffer, IoCompletion done);
void tcp_wait_readable(const std::shared_ptr<TcpConn>& conn, IoCompletion done);
void tcp_write(const std::shared_ptr<TcpConn>& conn, asio::const_buffer buffer, IoCompletion done);
void tcp_write_from(const std::shared_ptr<TcpConn>& conn, FillRef fill, IoCompletion done);
void tcp_shutdown(const std::shared_ptr<TcpConn>& conn, ErrorCompletion done);
void tcp_release(std::shared_ptr<TcpConn> conn);
void tcp_reset(std::shared_ptr<TcpConn> conn);
void udp_receive(const std::shared_ptr<UdpFlow>& flow, asio::mutable_buffer buffer, IoCompletion done);
void udp_take(const std::shared_ptr<UdpFlow>& flow, DatagramCompletion done);
void udp_send(const std::shared_ptr<UdpFlow>& flow, asio::const_buffer buffer, IoCompletion done);
void udp_give_back(const std::shared_ptr<UdpFlow>& flow, std::vector<std::uint8_t> datagram);
void udp_release(std::shared_ptr<UdpFlow> flow);
void udp_cancel(const std::shared_ptr<UdpFlow>& flow);
asio::any_io_executor tcp_executor(const TcpConn& conn);
asio::any_io_executor udp_executor(const UdpFlow& flow);
}  // namespace detail

// One TCP connection of an application, seen from the destination's side. `client()` is the application's
// address, `destination()` the address it connected to.
//
// Reads give the application's bytes in order and then asio::error::eof (the application sent FIN). Writes
// queue bytes for the application and complete once they are queued (after waiting for room while the send
// limit is reached); asio::error::broken_pipe after shutdown, asio::error::connection_reset once the
// application reset the connection, asio::error::timed_out after the idle time-out.
//
// Dropping the stream releases the connection as close() would: when the application's FIN had arrived or
// shutdown() was called, the queued bytes and a FIN still go out (and bytes that arrive later are answered
// with a reset); when neither direction had ended (a stream that was never relayed, or an aborted flow), or
// bytes from the application are left unread, the connection is reset at once.
class TcpStream {
 public:
  using executor_type = asio::any_io_executor;

  TcpStream() = default;
  explicit TcpStream(std::shared_ptr<detail::TcpConn> conn) : conn_(std::move(conn)) {}
  TcpStream(TcpStream&&) noexcept = default;
  TcpStream& operator=(TcpStream&& other) noexcept {
    if (this != &other) {
      release();
      conn_ = std::move(other.conn_);
    }
    return *this;
  }
  ~TcpStream() { release(); }

  // Both ends, as the connection's key holds them (any thread; unspecified once the stream is closed).
  asio::ip::tcp::endpoint client() const;
  asio::ip::tcp::endpoint destination() const;
  executor_type get_executor() const { return detail::tcp_executor(*conn_); }

  // Asio AsyncReadStream / AsyncWriteStream operations; signature void(std::error_code, std::size_t).
  template <typename Token>
  auto async_read_some(const asio::mutable_buffer& buffer, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [conn = conn_](auto handler, asio::mutable_buffer buffer) {
          detail::tcp_read(conn, buffer, detail::IoCompletion(std::move(handler)));
        },
        token, buffer);
  }
  template <typename Token>
  auto async_write_some(const asio::const_buffer& buffer, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [conn = conn_](auto handler, asio::const_buffer buffer) {
          detail::tcp_write(conn, buffer, detail::IoCompletion(std::move(handler)));
        },
        token, buffer);
  }
  // A write whose bytes a filler writes straight from their source into the send queue, with no buffer in
  // between: once there is room (a write waits for it the same way), `fill` is called once, on the stack's
  // thread, with the room up to the send limit, and the bytes it wrote there are queued and sent. The filler
  // must be safe to call there while its owner waits: its owner runs on the stack's thread too. Signature
  // void(std::error_code, std::size_t): the bytes queued; asio::error::eof when the filler's source ended;
  // the filler's error (asio::error::would_block when its source had nothing); or the stream's error, as a
  // write's.
  template <typename Token>
  auto async_write_from(FillRef fill, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [conn = conn_](auto handler, FillRef fill) {
          detail::tcp_write_from(conn, fill, detail::IoCompletion(std::move(handler)));
        },
        token, fill);
  }
  // Waits until a read would not wait: bytes from the application, its end of stream, or an error are there.
  // It takes no buffer, so a connection that waits holds none; it counts as the stream's one pending read.
  // Signature void(std::error_code); fails as a read would (the end of stream is not an error here: the read
  // that follows gives it).
  template <typename Token>
  auto async_wait_readable(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [conn = conn_](auto handler) {
          // Completed as a read of no bytes, through the handler's own executor and cancellation slot.
          detail::tcp_wait_readable(
              conn, detail::IoCompletion(detail::WithoutCount<decltype(handler)>{std::move(handler)}));
        },
        token);
  }
  // Ends the sending direction: a FIN follows the bytes already written. Signature void(std::error_code).
  template <typename Token>
  auto async_shutdown(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [conn = conn_](auto handler) {
          detail::tcp_shutdown(conn, detail::ErrorCompletion(std::move(handler)));
        },
        token);
  }

  // Coroutine forms with error values: read gives 0 at the end of the stream.
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer);
  asio::awaitable<Result<void>> wait_readable();
  asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> bytes);
  asio::awaitable<Result<void>> shutdown();

  // The error value of a failed operation's error code, as the coroutine forms give it.
  static Error error_of(const std::error_code& ec);

  // Releases the connection now (as dropping the stream does).
  void close() { release(); }
  // Ends the connection at once with a reset, whatever state it is in: bytes still queued for the
  // application are discarded and its next read or write fails. For a far side that was lost rather than
  // closed, so that the application cannot take a cut-off stream for a complete one.
  void reset() {
    if (conn_) detail::tcp_reset(std::move(conn_));
  }
  bool is_open() const { return conn_ != nullptr; }

 private:
  void release() {
    if (conn_) detail::tcp_release(std::move(conn_));
  }

  // The only member: a relay holds a stream for every idle connection.
  std::shared_ptr<detail::TcpConn> conn_;
};

// The datagrams between one application socket (`client()`) and one destination address. Receives give one
// datagram each (cut to the buffer; receive_datagram hands it over whole) and asio::error::eof once the
// stream ended: after the UDP idle time-out, or when the stack stopped. Empty datagrams from the application
// are not passed on, so a receive never gives 0 bytes except at the end. Sends write one datagram to the
// application from the destination's address (fragmented when it exceeds the MTU). Dropping the stream
// forgets the flow: a later datagram of the same pair starts a new stream, and so do the datagrams that
// arrived and were not received yet, which the next stream then gives first.
class UdpStream {
 public:
  using executor_type = asio::any_io_executor;

  UdpStream() = default;
  UdpStream(std::shared_ptr<detail::UdpFlow> flow, asio::ip::udp::endpoint client,
            asio::ip::udp::endpoint destination)
      : flow_(std::move(flow)), client_(client), destination_(destination) {}
  UdpStream(UdpStream&&) noexcept = default;
  UdpStream& operator=(UdpStream&& other) noexcept {
    if (this != &other) {
      release();
      flow_ = std::move(other.flow_);
      client_ = other.client_;
      destination_ = other.destination_;
    }
    return *this;
  }
  ~UdpStream() { release(); }

  const asio::ip::udp::endpoint& client() const { return client_; }
  const asio::ip::udp::endpoint& destination() const { return destination_; }
  executor_type get_executor() const { return detail::udp_executor(*flow_); }

  template <typename Token>
  auto async_receive(const asio::mutable_buffer& buffer, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [flow = flow_](auto handler, asio::mutable_buffer buffer) {
          detail::udp_receive(flow, buffer, detail::IoCompletion(std::move(handler)));
        },
        token, buffer);
  }
  // The next datagram whole, moved out of the stream's queue: never cut, sized to the datagram. Signature
  // void(std::error_code, std::vector<std::uint8_t>); asio::error::eof at the end.
  template <typename Token>
  auto async_receive_datagram(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::vector<std::uint8_t>)>(
        [flow = flow_](auto handler) {
          detail::udp_take(flow, detail::DatagramCompletion(std::move(handler)));
        },
        token);
  }
  template <typename Token>
  auto async_send(const asio::const_buffer& buffer, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [flow = flow_](auto handler, asio::const_buffer buffer) {
          detail::udp_send(flow, buffer, detail::IoCompletion(std::move(handler)));
        },
        token, buffer);
  }

  // Coroutine forms with error values: receive gives 0 at the end of the stream (as it does for an empty
  // datagram: the forms above tell the two apart).
  asio::awaitable<Result<std::size_t>> receive(std::span<std::uint8_t> buffer);
  // The next datagram whole; empty at the end of the stream.
  asio::awaitable<Result<std::vector<std::uint8_t>>> receive_datagram();
  asio::awaitable<Result<std::size_t>> send(std::span<const std::uint8_t> datagram);

  // Ends a pending receive with asio::error::operation_aborted, as a socket's cancel() does; a datagram
  // already handed over stays handed over.
  void cancel() {
    if (flow_) detail::udp_cancel(flow_);
  }
  // Returns a datagram received whole and not passed on to the front of the stream, so that the next
  // receive gives it again, or, once the stream is dropped, the pair's next stream: for a reader that stops
  // with a datagram in hand that it can no longer carry.
  void give_back(std::vector<std::uint8_t> datagram) {
    if (flow_) detail::udp_give_back(flow_, std::move(datagram));
  }
  void close() { release(); }
  bool is_open() const { return flow_ != nullptr; }

 private:
  void release() {
    if (flow_) detail::udp_release(std::move(flow_));
  }

  std::shared_ptr<detail::UdpFlow> flow_;
  asio::ip::udp::endpoint client_;
  asio::ip::udp::endpoint destination_;
};

// A packet of a transport other than TCP and UDP (ICMP, ICMPv6, ...), reassembled when it came in fragments.
struct TransportPacket {
  IpAddr source;
  IpAddr destination;
  std::uint8_t protocol = 0;
  std::vector<std::uint8_t> payload;  // the transport message, without the IP header

  // Sends `payload` back to `source` as a new IP packet from `destination` with the same protocol number
  // (fragmented when it exceeds the MTU). Fails once the stack has stopped.
  Result<void> send_back(std::span<const std::uint8_t> payload) const;

  std::weak_ptr<detail::RunningStack> stack;
};

// Network-layer data that is neither IPv4 nor IPv6.
struct NetworkData {
  std::vector<std::uint8_t> bytes;
};

// The handle of a running stack; dropping it stops the processing.
class Stack {
 public:
  // Starts the stack's processing over `device` on a strand of `executor`, with the time of `time` (the
  // steady clock when none is given).
  static Stack start(const asio::any_io_executor& executor, std::unique_ptr<PacketDevice> device,
                     const StackConfig& config = {}, std::shared_ptr<TimeSource> time = nullptr);

  Stack(Stack&&) noexcept = default;
  Stack& operator=(Stack&& other) noexcept;
  ~Stack();

  // The next accepted item; signature void(std::error_code, Accepted). Fails with asio::error::shut_down once
  // the processing has stopped.
  template <typename Token>
  auto async_accept(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, Accepted)>(
        [running = running_](auto handler) { accept_impl(running, Completion(std::move(handler))); }, token);
  }
  // The next accepted item, or the reason the processing stopped ("the packet device failed: ...", or "the
  // packet stack stopped").
  asio::awaitable<Result<Accepted>> accept();

  // Stops the processing now (as dropping the handle does).
  void stop();
  // Stops as `stop` does and completes once the processing has stopped and the device has been let go of
  // (PacketDevice::cancel).
  asio::awaitable<void> shut_down();

  // Counts for tests and benchmarks (taken on the stack's strand; an estimate while traffic flows).
  struct Counts {
    std::size_t tcp_connections = 0;
    std::size_t udp_flows = 0;
    std::size_t reassembly_bytes = 0;
    std::size_t buffered_bytes = 0;                         // bytes held in connection buffers
    std::size_t pooled_bytes = 0;                           // buffer memory kept for the next burst
    std::array<std::size_t, tcp_state_count> tcp_states{};  // connections in each state, by TcpState

    std::size_t in(TcpState state) const { return tcp_states[static_cast<std::size_t>(state)]; }
  };
  asio::awaitable<Counts> counts() const;

 private:
  using Completion = detail::Completion<std::error_code, Accepted>;
  explicit Stack(std::shared_ptr<detail::RunningStack> running) : running_(std::move(running)) {}
  static void accept_impl(const std::shared_ptr<detail::RunningStack>& running, Completion done);

  std::shared_ptr<detail::RunningStack> running_;
};

}  // namespace brindlemoor::stack
