#pragma once
// The TCP relay: moves one flow's bytes between the application's connection and the outbound connection
// through its link, counting every chunk once it has been passed on in full, until both sides are finished,
// either side fails, or the flow is asked to close.
//
// The relay is one object driven by completion handlers, not a coroutine per direction, and it carries the
// flow by itself once its task has set it up: an idle flow holds the relay with its streams and two pending
// readiness waits, and no coroutine frame or buffer at all. Written over any stream with the operations of
// RelayStream below, so the same code relays the user-space stack's streams and kernel sockets. A download
// from a kernel socket into the stack's stream needs no buffer of the relay's even while bytes move: the
// socket is read straight into the stream's send queue.

#include <algorithm>
#include <array>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/buffer.hpp>
#include <asio/execution/context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <type_traits>
#include <utility>

#include "engine/flows.h"
#include "engine/relay_buffer.h"
#include "net/links.h"
#include "rt/error.h"
#include "stack/stack.h"
#include "sys/slab.h"
#include "sys/sockets.h"

namespace brindlemoor::engine {

// A duplex byte stream in coroutine form, as the flow's set-up uses it: `read` gives 0 at the end of the
// stream, `write` may accept part of the bytes.
template <class S>
concept ByteStream = requires(S& s, std::span<std::uint8_t> in, std::span<const std::uint8_t> out) {
  { s.read(in) } -> std::same_as<asio::awaitable<Result<std::size_t>>>;
  { s.write(out) } -> std::same_as<asio::awaitable<Result<std::size_t>>>;
};

// A duplex byte stream as the relay drives it, in completion-handler form. Besides what is checked here:
//   async_wait_readable(h)          h: void(error_code); bytes, the end or a failure are there to read
//   async_read_some(buffer, h)      h: void(error_code, size_t); asio::error::eof at the end
//   async_write_some(buffer, h)     h: void(error_code, size_t); may take part of the bytes
//   async_shutdown(h)               h: void(error_code); ends the sending direction
// and, for a stream that can take what is there without waiting, `try_read(span)`: the bytes read (0 at the
// end), or nothing when it would have to wait. One read or readiness wait and one write may be in progress at
// once. `close()` releases the stream as dropping it would (pending operations complete with an error),
// `reset()` ends it at once with a reset; `error_of` gives the error value of an operation's error code.
template <class S>
concept RelayStream = std::move_constructible<S> && requires(S& s, const std::error_code& ec) {
  { S::error_of(ec) } -> std::same_as<Error>;
  { s.close() } -> std::same_as<void>;
  { s.reset() } -> std::same_as<void>;
};

template <class S>
concept TryReadStream = requires(S& s, std::span<std::uint8_t> in) {
  { s.try_read(in) } -> std::same_as<std::optional<Result<std::size_t>>>;
};

// A writer whose queue a filler can write into straight from a reader that reads into such room without
// waiting (`try_read_into`, with try_read's results): a direction between the two needs no buffer of its own.
template <class W, class R>
concept FillableFrom = requires(W& w, R& r, stack::SendRoom room) {
  { r.try_read_into(room) } -> std::same_as<std::optional<Result<std::size_t>>>;
  w.get_executor();
  w.async_write_from(stack::FillRef{}, [](std::error_code, std::size_t) {});
};

// A kernel TCP socket (asio's basic_stream_socket over TCP, of any I/O executor) as a ByteStream and a
// RelayStream. When it goes, its sending direction is shut down unless that was done already, then it is
// closed.
template <class Socket>
class BasicSocketStream {
 public:
  explicit BasicSocketStream(Socket socket) : socket_(std::move(socket)) {}
  BasicSocketStream(BasicSocketStream&&) noexcept = default;
  BasicSocketStream& operator=(BasicSocketStream&&) = delete;
  ~BasicSocketStream() { close(); }

  static Error error_of(const std::error_code& ec) { return Error::from(ec); }

  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer) {
    std::error_code ec;
    const std::size_t n = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return 0;
    if (ec) co_return fail(Error::from(ec));
    co_return n;
  }

  asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> bytes) {
    std::error_code ec;
    const std::size_t n = co_await socket_.async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                                            asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(Error::from(ec));
    co_return n;
  }

  std::optional<Result<std::size_t>> try_read(std::span<std::uint8_t> buffer) {
    const std::span<std::uint8_t> piece[] = {buffer};
    return sys::receive_now(socket_.native_handle(), piece);
  }

  // try_read into several pieces of memory at once.
  std::optional<Result<std::size_t>> try_read_into(stack::SendRoom room) {
    room = room.first(std::min(room.size(), sys::receive_pieces_max));
    std::size_t offered = 0;
    for (const std::span<std::uint8_t> piece : room) offered += piece.size();
    std::optional<Result<std::size_t>> read = sys::receive_now(socket_.native_handle(), room);
    // Fewer bytes than there was room for: the socket held no more at that moment.
    if (read && *read) drained_ = **read > 0 && **read < offered;
    return read;
  }
  // The last try_read_into took all the bytes there were: another would only find the socket empty, and the
  // next step is to wait for it.
  bool drained() const { return drained_; }

  // Completes at once when bytes, the end or a failure are there already: the wait re-arms the socket's
  // readiness, which reports what is pending.
  template <class Handler>
  void async_wait_readable(Handler&& handler) {
    socket_.async_wait(asio::socket_base::wait_read, std::forward<Handler>(handler));
  }
  template <class Handler>
  void async_read_some(asio::mutable_buffer buffer, Handler&& handler) {
    socket_.async_read_some(buffer, std::forward<Handler>(handler));
  }
  template <class Handler>
  void async_write_some(asio::const_buffer bytes, Handler&& handler) {
    socket_.async_write_some(bytes, std::forward<Handler>(handler));
  }
  // The kernel takes a shutdown at once; its outcome still arrives as a completion, never inline.
  template <class Handler>
  void async_shutdown(Handler&& handler) {
    std::error_code ec;
    socket_.shutdown(asio::socket_base::shutdown_send, ec);
    if (!ec) shut_ = true;
    auto executor = asio::get_associated_executor(handler, socket_.get_executor());
    asio::post(executor,
               [handler = std::forward<Handler>(handler), ec]() mutable { std::move(handler)(ec); });
  }

  void close() {
    std::error_code ignored;
    if (!socket_.is_open()) return;
    if (!shut_) socket_.shutdown(asio::socket_base::shutdown_send, ignored);
    socket_.close(ignored);
  }
  // Closes the socket with a reset instead of a FIN.
  void reset() {
    std::error_code ignored;
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    socket_.close(ignored);
  }

  Socket& socket() { return socket_; }

 private:
  Socket socket_;
  bool shut_ = false;
  bool drained_ = false;
};

using SocketStream = BasicSocketStream<asio::ip::tcp::socket>;

// Writes all of `bytes`, in as many calls as it takes. A call that accepts nothing is an error.
template <ByteStream W>
asio::awaitable<Result<void>> write_all(W& writer, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto written = co_await writer.write(bytes);
    if (!written) co_return fail(written.error());
    if (*written == 0) co_return fail(ErrorKind::other, "failed to write whole buffer");
    bytes = bytes.subspan(*written);
  }
  co_return Result<void>{};
}

namespace detail {

// Ends the calling coroutine as aborted when its task was aborted while it waited for a group of branches
// whose winner returned normally, so that an abort always reads as one.
inline asio::awaitable<void> end_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw std::system_error(asio::error::operation_aborted);
}

// How a relay ends: nothing after a close request, else success once both directions ended, or the first
// error.
using RelayOutcome = std::optional<Result<void>>;

// The relay's part that the application stream calls, on its thread, to fill its send queue from the
// outbound stream: an empty base of the relay, so that the stream can hold a reference to it at no cost.
template <class Relay>
class FillFromOutbound {
 public:
  stack::Filled operator()(stack::SendRoom room) {
    return static_cast<Relay&>(*this).fill_from_outbound(room);
  }

 private:
  // Only the relay it is part of makes one.
  FillFromOutbound() = default;
  friend Relay;
};

// One relay in progress. It owns both streams, the flow's lease and its guard, and keeps itself alive until
// it has ended, every operation it started has come back (their buffers are its own) and every request posted
// to it has run. Every handler runs on the executor of the completion handler it was started with, one at a
// time. It is the flow's carrier: the flow's cancel and close request reach it from any thread.
//
// An idle flow is mostly this object and its two pending readiness waits, so both are kept small: the
// relay counts its own references (no shared ownership block), and its handlers hold no more than a pointer.
template <RelayStream App, RelayStream Out, class Handler, class Executor>
class TcpRelay final : public FlowCarrier, private FillFromOutbound<TcpRelay<App, Out, Handler, Executor>> {
 public:
  using executor_type = asio::associated_executor_t<Handler, Executor>;

  // Runs on the handler's executor, else on `executor`.
  TcpRelay(const Executor& executor, App app, Out out, net::LinkLease lease, FlowGuard guard, Handler handler)
      : guard_(std::move(guard)),
        lease_(std::move(lease)),
        out_(std::move(out)),
        app_(std::move(app)),
        handler_(std::move(handler)),
        executor_(asio::get_associated_executor(handler_, executor)),
        buffers_(executor_) {
    if constexpr (FillableFrom<App, Out>) {
      // The filler runs on the application stream's thread while the download waits for it, and reads the
      // outbound socket there: only where the relay runs on that same context (the engine runs a stack, its
      // flows and their sockets on one thread of their own).
      fill_in_place_ = &asio::query(executor_, asio::execution::context) ==
                       &asio::query(app_.get_executor(), asio::execution::context);
    }
  }
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  // From slabs of relays alone, so that the relays of a mass close leave no page behind.
  static void* operator new(std::size_t size) {
    if (size != sizeof(TcpRelay)) return ::operator new(size);
    return sys::SlabAllocator<TcpRelay>().allocate(1);
  }
  static void operator delete(void* relay, std::size_t size) noexcept {
    if (size != sizeof(TcpRelay)) return ::operator delete(relay);
    sys::SlabAllocator<TcpRelay>().deallocate(static_cast<TcpRelay*>(relay), 1);
  }

  // Made with new; it deletes itself.
  void start() {
    // The caller's cancellation (its task aborted) abandons the relay. The relay cannot finish inside this
    // handler: while it has not ended, both directions have an operation pending, and their completions come
    // back later.
    if (auto slot = asio::get_associated_cancellation_slot(handler_); slot.is_connected()) {
      slot.assign([this](asio::cancellation_type type) {
        if (type != asio::cancellation_type::none) end(Ending::aborted);
      });
    }
    // A cancel or close request made before now arrives at once.
    flow().hand_over(*this);
    wait_readable<Way::upload>();
    wait_readable<Way::download>();
  }

  // Called under the flow's lock, while the relay is the flow's carrier: it is alive, and stays so until the
  // request ran.
  void abort() override { request_end(Ending::aborted); }
  void close() override { request_end(Ending::closed); }

 private:
  friend class FillFromOutbound<TcpRelay>;

  ~TcpRelay() = default;

  // How the relay ended.
  enum class Ending : std::uint8_t { running, aborted, closed, done, failed };
  enum class Way : std::uint8_t { upload = 0, download = 1 };

  // A completion handler that runs `Method` on the relay, on the relay's executor.
  template <auto Method>
  struct Step {
    TcpRelay* relay;
    using executor_type = typename TcpRelay::executor_type;
    executor_type get_executor() const noexcept { return relay->executor_; }
    template <class... Args>
    void operator()(Args&&... args) const {
      (relay->*Method)(std::forward<Args>(args)...);
    }
  };

  // A direction's chunk in flight: `length` bytes read into its buffer, `written` of them passed on.
  struct Direction {
    std::uint32_t length = 0;
    std::uint32_t written = 0;
  };

  template <Way W>
  static constexpr std::size_t index = static_cast<std::size_t>(W);

  template <Way W>
  Direction& direction() {
    return directions_[index<W>];
  }
  template <Way W>
  auto& reader() {
    if constexpr (W == Way::upload)
      return app_;
    else
      return out_;
  }
  template <Way W>
  auto& writer() {
    if constexpr (W == Way::upload)
      return out_;
    else
      return app_;
  }
  template <Way W>
  static Error read_error(const std::error_code& ec) {
    if constexpr (W == Way::upload)
      return App::error_of(ec);
    else
      return Out::error_of(ec);
  }
  template <Way W>
  static Error write_error(const std::error_code& ec) {
    if constexpr (W == Way::upload)
      return Out::error_of(ec);
    else
      return App::error_of(ec);
  }

  // An idle direction waits for its reader without a buffer.
  template <Way W>
  void wait_readable() {
    buffers_.give_back(index<W>);
    ++pending_;
    reader<W>().async_wait_readable(Step<&TcpRelay::readable<W>>{this});
  }
  template <Way W>
  void readable(std::error_code ec) {
    --pending_;
    if (ended()) return finish_if_done();
    if (ec) return failed(read_error<W>(ec));
    read<W>();
  }

  template <Way W>
  void read() {
    if constexpr (W == Way::download && FillableFrom<App, Out>) {
      if (fill_in_place_) return fill();
    }
    const std::span<std::uint8_t> into = buffers_.get(index<W>);
    if constexpr (TryReadStream<std::remove_reference_t<decltype(reader<W>())>>) {
      auto n = reader<W>().try_read(into);
      if (!n) return wait_readable<W>();  // all there was is passed on already
      if (!*n) return failed(std::move(n->error()));
      return passing_on<W>(**n);
    } else {
      ++pending_;
      reader<W>().async_read_some(asio::buffer(into.data(), into.size()), Step<&TcpRelay::was_read<W>>{this});
    }
  }
  template <Way W>
  void was_read(std::error_code ec, std::size_t n) {
    --pending_;
    if (ended()) return finish_if_done();
    if (ec == asio::error::eof) return passing_on<W>(0);
    if (ec) return failed(read_error<W>(ec));
    passing_on<W>(n);
  }

  // `n` bytes were read; none is the end of the stream, passed on as a shutdown of the writer's sending side.
  template <Way W>
  void passing_on(std::size_t n) {
    Direction& d = direction<W>();
    if (n == 0) {
      buffers_.give_back(index<W>);
      ++pending_;
      writer<W>().async_shutdown(Step<&TcpRelay::shut_down<W>>{this});
      return;
    }
    d.length = static_cast<std::uint32_t>(n);
    d.written = 0;
    write<W>();
  }
  template <Way W>
  void shut_down(std::error_code ec) {
    --pending_;
    if (ended()) return finish_if_done();
    if (ec) return failed(write_error<W>(ec));
    ended_[index<W>] = true;
    if (ended_[0] && ended_[1]) end(Ending::done);
  }

  template <Way W>
  void write() {
    Direction& d = direction<W>();
    ++pending_;
    writer<W>().async_write_some(
        asio::const_buffer(buffers_.held(index<W>) + d.written, d.length - d.written),
        Step<&TcpRelay::wrote<W>>{this});
  }

  template <Way W>
  void wrote(std::error_code ec, std::size_t n) {
    --pending_;
    Direction& d = direction<W>();
    if (!ec) d.written += static_cast<std::uint32_t>(n);
    // A chunk that went out whole is counted, even when the relay ended meanwhile.
    const bool whole = d.length > 0 && d.written == d.length;
    if (whole) count<W>(d.length);
    if (ended()) return finish_if_done();
    if (ec) return failed(write_error<W>(ec));
    if (n == 0) return failed(Error(ErrorKind::other, "failed to write whole buffer"));
    if (!whole) return write<W>();
    // A read that filled the buffer may have left more behind; one that did not took all there was.
    const bool filled = d.length == buffers_.size(index<W>);
    buffers_.passed_on(index<W>, d.length);
    d.length = 0;
    if (filled) return read<W>();
    wait_readable<W>();
  }

  // The download without a buffer: the outbound socket is read straight into the application's send queue,
  // as much as there is room for, and each fill is counted once it is queued.
  void fill() {
    ++pending_;
    app_.async_write_from(stack::FillRef(static_cast<FillFromOutbound<TcpRelay>&>(*this)),
                          Step<&TcpRelay::filled>{this});
  }
  void filled(std::error_code ec, std::size_t n) {
    --pending_;
    if (!ec) count<Way::download>(n);
    if (ended()) return finish_if_done();
    if (ec == asio::error::would_block) return wait_readable<Way::download>();
    if (ec == asio::error::eof) return passing_on<Way::download>(0);
    if (ec) {
      // The outbound read's own failure, when that is what stopped the fill.
      if (!error_) error_ = std::make_unique<Error>(App::error_of(ec));
      return end(Ending::failed);
    }
    // A fill that emptied the socket is followed by the wait that another fill would end in: one read that
    // can only fail saved per wait, which is every small answer's case.
    if constexpr (requires(const Out& out) { out.drained(); }) {
      if (out_.drained()) return wait_readable<Way::download>();
    }
    fill();
  }
  // Called by the application stream, on its thread, with room in its send queue.
  stack::Filled fill_from_outbound(stack::SendRoom room) {
    if constexpr (FillableFrom<App, Out>) {
      std::optional<Result<std::size_t>> got = out_.try_read_into(room);
      if (!got) return {.error = asio::error::would_block};
      if (!*got) {
        error_ = std::make_unique<Error>(std::move(got->error()));
        return {.error = std::make_error_code(std::errc::io_error)};
      }
      return {.bytes = **got};
    } else {
      return {.error = asio::error::operation_not_supported};
    }
  }

  // Counted only once the whole chunk was passed on.
  template <Way W>
  void count(std::uint64_t n) {
    if constexpr (W == Way::upload) {
      lease_.add_tx(n);
      flow().tx_bytes.fetch_add(n, std::memory_order_relaxed);
    } else {
      lease_.add_rx(n);
      flow().rx_bytes.fetch_add(n, std::memory_order_relaxed);
    }
  }

  void failed(Error error) {
    if (ended()) return;
    error_ = std::make_unique<Error>(std::move(error));
    end(Ending::failed);
  }

  void request_end(Ending how) {
    refs_.fetch_add(1, std::memory_order_relaxed);
    asio::post(executor_, [this, how] {
      end(how);
      unref();
    });
  }

  // The first end decides. A close request means the flow's network was lost, not that the destination
  // finished: the application's connection is reset, so that a download cut off there can never pass for a
  // complete one. Otherwise the application's stream is released as dropping it would; the chunks still in
  // flight are abandoned on purpose. The outbound connection is closed in order only when both directions
  // ended in order: any other end resets it, so that the far side learns of it at once. An orderly close
  // would send its FIN only after every byte still queued on the socket, which on a slow or dying link, or to
  // a server that does not read, takes minutes or never happens.
  void end(Ending how) {
    if (ended()) return;
    ending_ = how;
    if (how == Ending::closed)
      app_.reset();
    else
      app_.close();
    if (how == Ending::done)
      out_.close();
    else
      out_.reset();
    // The buffers stay until every operation came back: a write may still be reading from one.
    finish_if_done();
  }

  // Completes once ended and every operation came back, after letting go of the flow: its lease, then its
  // guard (the flow leaves the table). The flow itself lives until the handler has returned.
  void finish_if_done() {
    if (!ended() || pending_ > 0 || finished_) return;
    finished_ = true;
    if (auto slot = asio::get_associated_cancellation_slot(handler_); slot.is_connected()) slot.clear();
    flow().let_go(*this);
    const std::shared_ptr<Flow> flow = guard_.flow();
    {
      const net::LinkLease lease = std::move(lease_);
    }
    {
      const FlowGuard guard = std::move(guard_);
    }
    Handler handler = std::move(handler_);
    switch (ending_) {
      case Ending::aborted:
        std::move(handler)(asio::error::operation_aborted, std::nullopt);
        break;
      case Ending::closed:
        std::move(handler)(std::error_code{}, std::nullopt);
        break;
      case Ending::failed:
        std::move(handler)(std::error_code{}, Result<void>(std::unexpected(std::move(*error_))));
        break;
      default:
        std::move(handler)(std::error_code{}, Result<void>{});
    }
    unref();
  }

  void unref() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  bool ended() const { return ending_ != Ending::running; }
  Flow& flow() { return *guard_.flow(); }

  FlowGuard guard_;
  net::LinkLease lease_;
  Out out_;
  App app_;
  Handler handler_;
  executor_type executor_;
  RelayBuffers buffers_;
  std::unique_ptr<Error> error_;  // what it failed with
  std::array<Direction, 2> directions_{};
  // Its own reference until it has finished, and one per request posted to it.
  std::atomic<std::uint32_t> refs_{1};
  std::uint32_t pending_ = 0;    // operations started whose handlers have not run yet
  std::array<bool, 2> ended_{};  // each direction's end passed on
  Ending ending_ = Ending::running;
  bool finished_ = false;
  bool fill_in_place_ = false;
};

}  // namespace detail

// Relays one TCP flow; the relay takes both streams, the flow's lease and its guard, and lets go of them when
// it ends, the guard last. Completes with nothing when it ended on the flow's close request; otherwise with
// success once both directions reached their end of stream (each end passed on as a shutdown of the other
// side's sending direction), or the first error. Either side may end first: an application that sends its
// request and ends its sending direction still gets the whole answer, and a destination that ends first
// still gets the rest of the upload.
//
// Signature void(std::error_code, std::optional<Result<void>>): the error code is operation_aborted when the
// flow was cancelled or the caller's cancellation abandoned the relay. The relay runs on the handler's
// executor, else on `executor` (the plainer its type, the smaller the relay and its pending operations); it
// needs nobody to wait for it: its completion handler may be all that is left of the flow's task. The flow
// has left the table when the handler runs, but lives until it returned.
template <RelayStream App, RelayStream Out, class Executor, class Token>
auto async_relay_tcp(const Executor& executor, App app, Out out, net::LinkLease lease, FlowGuard guard,
                     Token&& token) {
  return asio::async_initiate<Token, void(std::error_code, detail::RelayOutcome)>(
      [&executor](auto handler, App app, Out out, net::LinkLease lease, FlowGuard guard) {
        using Relay = detail::TcpRelay<App, Out, std::decay_t<decltype(handler)>, Executor>;
        (new Relay(executor, std::move(app), std::move(out), std::move(lease), std::move(guard),
                   std::move(handler)))
            ->start();
      },
      token, std::move(app), std::move(out), std::move(lease), std::move(guard));
}

// The coroutine form: an abort of the awaiting task ends the relay and arrives as an aborted operation.
template <RelayStream App, RelayStream Out>
asio::awaitable<detail::RelayOutcome> relay_tcp(App app, Out out, net::LinkLease lease, FlowGuard guard) {
  co_return co_await async_relay_tcp(co_await asio::this_coro::executor, std::move(app), std::move(out),
                                     std::move(lease), std::move(guard), asio::use_awaitable);
}

}  // namespace brindlemoor::engine
