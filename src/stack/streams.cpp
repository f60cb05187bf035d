// Glue between the public stream handles (TcpStream, UdpStream, TransportPacket) and the stack's strand: each
// operation starts on the strand, completes through the caller's executor, and forwards its cancellation.

#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "rt/asio_tokens.h"
#include "stack/running_stack.h"
#include "stack/stack.h"

namespace brindlemoor::stack {
namespace detail {

// Starts an operation on the stack's strand: at once when the caller runs there already (the relays of the
// engine's shards share the stack's thread), else through a post. Starting at once cannot land inside the
// stack's own processing: the stack hands every outcome back through a post, so no caller's code runs while
// the stack is busy. Releases and resets are posted all the same, since a stream's destructor may run
// anywhere.
template <class Owner, class Start>
void start_on_strand(const std::shared_ptr<Owner>& owner, Start&& start) {
  // The start callable is forwarded, so a move-only completion it captured is moved into the
  // strand rather than copied.
  asio::dispatch(owner->stack().strand(), std::forward<Start>(start));
}

// Lets a cancellation of the awaiting operation reach the owner's strand; `gen` ties it to this operation
// only.
template <class Owner, class Done>
void forward_cancellation(Done& done, const std::shared_ptr<Owner>& owner, std::uint64_t gen) {
  // Without a connected slot no handler is installed, so the operation simply cannot be cancelled;
  // the handler keeps only a weak pointer, so a cancellation that arrives after the owner is gone
  // does nothing and does not keep the owner alive.
  if (auto slot = done.slot(); slot.is_connected()) {
    slot.assign([weak = std::weak_ptr(owner), gen](asio::cancellation_type) {
      // Posted rather than dispatched, so the owner's cancel never runs inside the code that
      // emitted the cancellation; capturing `o` keeps the owner alive until the posted call runs.
      if (auto o = weak.lock()) asio::post(o->stack().strand(), [o, gen] { o->cancel(gen); });
    });
  }
}

// A default-constructed, moved-from or closed stream has no connection, so the handler gets
// bad_descriptor with a count of 0 and the strand is never touched.
void tcp_read(const std::shared_ptr<TcpConn>& conn, asio::mutable_buffer buffer, IoCompletion done) {
  if (!conn) return done(asio::error::bad_descriptor, 0);
  // The generation is taken on the caller's thread before the start is queued, so the cancellation
  // handler installed next already carries this operation's number.
  std::uint64_t gen = conn->next_gen();
  forward_cancellation(done, conn, gen);
  // The lambda holds its own shared_ptr, so the connection stays alive until the start has run
  // even if the stream is dropped meanwhile.
  start_on_strand(conn, [conn, buffer, done = std::move(done), gen]() mutable {
    conn->start_read(buffer, std::move(done), gen);
  });
}

// Same sequence as tcp_read with no buffer: take a generation, forward cancellation, start on the
// strand.
void tcp_wait_readable(const std::shared_ptr<TcpConn>& conn, IoCompletion done) {
  if (!conn) return done(asio::error::bad_descriptor, 0);
  std::uint64_t gen = conn->next_gen();
  forward_cancellation(done, conn, gen);
  start_on_strand(conn, [conn, done = std::move(done), gen]() mutable {
    conn->start_wait_readable(std::move(done), gen);
  });
}

// Same sequence as tcp_read; only the pointer and size of the caller's bytes are captured, so
// those bytes must stay valid until completion.
void tcp_write(const std::shared_ptr<TcpConn>& conn, asio::const_buffer buffer, IoCompletion done) {
  if (!conn) return done(asio::error::bad_descriptor, 0);
  std::uint64_t gen = conn->next_gen();
  forward_cancellation(done, conn, gen);
  start_on_strand(conn, [conn, buffer, done = std::move(done), gen]() mutable {
    conn->start_write(buffer, std::move(done), gen);
  });
}

// Copying the FillRef copies two pointers, not the filler it refers to.
void tcp_write_from(const std::shared_ptr<TcpConn>& conn, FillRef fill, IoCompletion done) {
  if (!conn) return done(asio::error::bad_descriptor, 0);
  std::uint64_t gen = conn->next_gen();
  forward_cancellation(done, conn, gen);
  start_on_strand(conn, [conn, fill, done = std::move(done), gen]() mutable {
    conn->start_write_from(fill, std::move(done), gen);
  });
}

// Takes no generation and installs no cancellation handler, so a cancellation on this handler's
// slot is not forwarded.
void tcp_shutdown(const std::shared_ptr<TcpConn>& conn, ErrorCompletion done) {
  if (!conn) return done(asio::error::bad_descriptor);
  start_on_strand(conn, [conn, done = std::move(done)]() mutable { conn->shutdown(std::move(done)); });
}

// No null check: TcpStream::release tests conn_ before calling here. The pointer moves into the
// posted lambda, so the connection lives until release runs on the strand.
void tcp_release(std::shared_ptr<TcpConn> conn) {
  auto& strand = conn->stack().strand();
  asio::post(strand, [conn = std::move(conn)] { conn->release(); });
}

// Posted like a release, even from the strand itself; TcpStream::reset tests conn_ before calling.
void tcp_reset(std::shared_ptr<TcpConn> conn) {
  auto& strand = conn->stack().strand();
  asio::post(strand, [conn = std::move(conn)] { conn->reset(); });
}

// Same sequence as tcp_read, for one datagram.
void udp_receive(const std::shared_ptr<UdpFlow>& flow, asio::mutable_buffer buffer, IoCompletion done) {
  if (!flow) return done(asio::error::bad_descriptor, 0);
  std::uint64_t gen = flow->next_gen();
  forward_cancellation(done, flow, gen);
  start_on_strand(flow, [flow, buffer, done = std::move(done), gen]() mutable {
    flow->start_receive(buffer, std::move(done), gen);
  });
}

// The empty vector fills the datagram argument of the completion signature.
void udp_take(const std::shared_ptr<UdpFlow>& flow, DatagramCompletion done) {
  if (!flow) return done(asio::error::bad_descriptor, {});
  std::uint64_t gen = flow->next_gen();
  forward_cancellation(done, flow, gen);
  start_on_strand(flow,
                  [flow, done = std::move(done), gen]() mutable { flow->start_take(std::move(done), gen); });
}

// Like shutdown, a send takes no generation and forwards no cancellation.
void udp_send(const std::shared_ptr<UdpFlow>& flow, asio::const_buffer buffer, IoCompletion done) {
  if (!flow) return done(asio::error::bad_descriptor, 0);
  start_on_strand(flow,
                  [flow, buffer, done = std::move(done)]() mutable { flow->send(buffer, std::move(done)); });
}

// No null check: UdpStream::give_back calls this only when flow_ is set.
void udp_give_back(const std::shared_ptr<UdpFlow>& flow, std::vector<std::uint8_t> datagram) {
  // Posted like a release, so that it lands before the release that may follow it.
  asio::post(flow->stack().strand(),
             [flow, datagram = std::move(datagram)]() mutable { flow->give_back(std::move(datagram)); });
}

void udp_release(std::shared_ptr<UdpFlow> flow) {
  auto& strand = flow->stack().strand();
  asio::post(strand, [flow = std::move(flow)] { flow->release(); });
}

// Passes no generation: cancel_receive acts on whatever receive is pending on the strand when it
// runs.
void udp_cancel(const std::shared_ptr<UdpFlow>& flow) {
  asio::post(flow->stack().strand(), [flow] { flow->cancel_receive(); });
}

// get_executor dereferences the connection, so it needs an open stream; both stream types return
// the stack's strand.
asio::any_io_executor tcp_executor(const TcpConn& conn) {
  return conn.stack().strand();
}
asio::any_io_executor udp_executor(const UdpFlow& flow) {
  return flow.stack().strand();
}

}  // namespace detail

namespace {

using asio::experimental::as_tuple;

// Mapped: cancel → cancelled, reset → connection_reset, idle time-out → timed_out, a write after
// shutdown also → connection_reset with its own message; any other code goes through Error::from.
Error stream_error(const std::error_code& ec) {
  if (ec == asio::error::operation_aborted) return Error(ErrorKind::cancelled, "the operation was cancelled");
  if (ec == asio::error::connection_reset)
    return Error(ErrorKind::connection_reset, "the connection was reset");
  if (ec == asio::error::timed_out)
    return Error(ErrorKind::timed_out, "the connection was idle for too long");
  if (ec == asio::error::broken_pipe) return Error(ErrorKind::connection_reset, "the stream was shut down");
  // The same text that send_back gives when it finds the stack stopped.
  if (ec == asio::error::shut_down) return Error(ErrorKind::other, "the packet stack stopped");
  return Error::from(ec);
}

}  // namespace

Error TcpStream::error_of(const std::error_code& ec) {
  return stream_error(ec);
}

// as_tuple hands back the error code as a value instead of throwing. eof becomes a count of 0
// rather than a failure, so a caller reads until it gets 0.
asio::awaitable<Result<std::size_t>> TcpStream::read(std::span<std::uint8_t> buffer) {
  auto [ec, n] =
      co_await async_read_some(asio::buffer(buffer.data(), buffer.size()), as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return 0;
  if (ec) co_return fail(stream_error(ec));
  co_return n;
}

// No eof case here: the read that follows gives the end of stream.
asio::awaitable<Result<void>> TcpStream::wait_readable() {
  auto [ec] = co_await async_wait_readable(as_tuple(asio::use_awaitable));
  if (ec) co_return fail(stream_error(ec));
  co_return Result<void>{};
}

// No eof case here: every error code becomes a failed Result.
asio::awaitable<Result<std::size_t>> TcpStream::write(std::span<const std::uint8_t> bytes) {
  auto [ec, n] =
      co_await async_write_some(asio::buffer(bytes.data(), bytes.size()), as_tuple(asio::use_awaitable));
  if (ec) co_return fail(stream_error(ec));
  co_return n;
}

asio::awaitable<Result<void>> TcpStream::shutdown() {
  auto [ec] = co_await async_shutdown(as_tuple(asio::use_awaitable));
  if (ec) co_return fail(stream_error(ec));
  co_return Result<void>{};
}

// Same mapping as TcpStream::read; a datagram longer than the buffer comes back cut to
// buffer.size().
asio::awaitable<Result<std::size_t>> UdpStream::receive(std::span<std::uint8_t> buffer) {
  auto [ec, n] =
      co_await async_receive(asio::buffer(buffer.data(), buffer.size()), as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return 0;
  if (ec) co_return fail(stream_error(ec));
  co_return n;
}

// At eof the result is an empty vector, not a failure.
asio::awaitable<Result<std::vector<std::uint8_t>>> UdpStream::receive_datagram() {
  auto [ec, datagram] = co_await async_receive_datagram(as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return std::vector<std::uint8_t>{};
  if (ec) co_return fail(stream_error(ec));
  co_return std::move(datagram);
}

asio::awaitable<Result<std::size_t>> UdpStream::send(std::span<const std::uint8_t> datagram) {
  auto [ec, n] =
      co_await async_send(asio::buffer(datagram.data(), datagram.size()), as_tuple(asio::use_awaitable));
  if (ec) co_return fail(stream_error(ec));
  co_return n;
}

// A stack that was dropped or has stopped fails here, before anything is queued. Source and
// destination are swapped, so the reply leaves from the packet's destination address. The bytes
// are copied because the caller's span may not outlive the post, and success means only that the
// send was queued on the strand.
Result<void> TransportPacket::send_back(std::span<const std::uint8_t> bytes) const {
  auto c = stack.lock();
  if (!c || c->stopped()) return fail(ErrorKind::other, "the packet stack stopped");
  asio::post(c->strand(), [c, src = destination, dst = source, protocol = protocol,
                           data = std::vector<std::uint8_t>(bytes.begin(), bytes.end())] {
    c->send_transport(src, dst, protocol, data);
  });
  return {};
}

}  // namespace brindlemoor::stack
