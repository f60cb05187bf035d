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

#include <sys/socket.h>
#include <sys/uio.h>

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
#include <cerrno>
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

// A kernel TCP socket as a ByteStream and a RelayStream. When it goes, its sending direction is shut down
// unless that was done already, then it is closed.
class SocketStream {
 public:
  explicit SocketStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  SocketStream(SocketStream&&) noexcept = default;
  SocketStream& operator=(SocketStream&&) = delete;
  ~SocketStream() { close(); }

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
    for (;;) {
      const ssize_t n = ::recv(socket_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      return fail(Error::from(std::error_code(errno, std::system_category())));
    }
  }

  // try_read into several pieces of memory at once.
  std::optional<Result<std::size_t>> try_read_into(stack::SendRoom room) {
    std::array<iovec, 32> pieces{};
    const std::size_t count = std::min(room.size(), pieces.size());
    for (std::size_t i = 0; i < count; ++i) pieces[i] = {room[i].data(), room[i].size()};
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = count;
    for (;;) {
      const ssize_t n = ::recvmsg(socket_.native_handle(), &message, MSG_DONTWAIT);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      return fail(Error::from(std::error_code(errno, std::system_category())));
    }
  }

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

  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
  bool shut_ = false;
};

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

// One relay in progress. It owns both streams, the flow's lease and its guard, and keeps itself alive until
// it has ended and every operation it started has come back (their buffers are its own). Every handler runs
// on the executor of the completion handler it was started with, one at a time. It is the flow's carrier:
// the flow's cancel and close request reach it from any thread.
template <RelayStream App, RelayStream Out, class Handler>
class TcpRelay final : public FlowCarrier, public std::enable_shared_from_this<TcpRelay<App, Out, Handler>> {
 public:
  using executor_type = asio::associated_executor_t<Handler, asio::any_io_executor>;

  // Runs on the handler's executor, else on `executor`.
  TcpRelay(const asio::any_io_executor& executor, App app, Out out, net::LinkLease lease, FlowGuard guard,
           Handler handler)
      : guard_(std::move(guard)),
        lease_(std::move(lease)),
        out_(std::move(out)),
        app_(std::move(app)),
        handler_(std::move(handler)),
        executor_(asio::get_associated_executor(handler_, executor)),
        upload_(executor_),
        download_(executor_) {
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
  ~TcpRelay() = default;

  void start() {
    self_ = this->shared_from_this();
    // The caller's cancellation (its task aborted) abandons the relay. The relay cannot finish inside this
    // handler: while it has not ended, both directions have an operation pending, and their completions come
    // back later.
    if (auto slot = asio::get_associated_cancellation_slot(handler_); slot.is_connected()) {
      slot.assign([this](asio::cancellation_type type) {
        if (type != asio::cancellation_type::none) end(Ending::aborted);
      });
    }
    // A cancel or close request made before now arrives at once.
    flow().hand_over(this->weak_from_this());
    wait_readable<Way::upload>();
    wait_readable<Way::download>();
  }

  void abort() override {
    asio::post(executor_, [self = this->shared_from_this()] { self->end(Ending::aborted); });
  }
  void close() override {
    asio::post(executor_, [self = this->shared_from_this()] { self->end(Ending::closed); });
  }

 private:
  // A handler of this relay: runs on its executor.
  template <class F>
  struct Bound {
    TcpRelay* self;
    F f;
    using executor_type = typename TcpRelay::executor_type;
    executor_type get_executor() const noexcept { return self->executor_; }
    template <class... Args>
    void operator()(Args&&... args) {
      f(std::forward<Args>(args)...);
    }
  };
  template <class F>
  Bound<F> bind(F f) {
    return {this, std::move(f)};
  }

  // A direction's chunk in flight: `length` bytes read into the buffer, `written` of them passed on.
  struct Direction {
    explicit Direction(const executor_type& executor) : buffer(executor) {}
    RelayBuffer buffer;
    std::uint32_t length = 0;
    std::uint32_t written = 0;
    bool ended = false;
  };
  // How the relay ended.
  enum class Ending : std::uint8_t { running, aborted, closed, done, failed };
  enum class Way : bool { upload, download };

  template <Way W>
  Direction& direction() {
    if constexpr (W == Way::upload)
      return upload_;
    else
      return download_;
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
    direction<W>().buffer.give_back();
    ++pending_;
    reader<W>().async_wait_readable(bind([this](std::error_code ec) {
      --pending_;
      if (ended()) return finish_if_done();
      if (ec) return failed(read_error<W>(ec));
      read<W>();
    }));
  }

  template <Way W>
  void read() {
    if constexpr (W == Way::download && FillableFrom<App, Out>) {
      if (fill_in_place_) return fill();
    }
    const std::span<std::uint8_t> into = direction<W>().buffer.get();
    if constexpr (TryReadStream<std::remove_reference_t<decltype(reader<W>())>>) {
      auto n = reader<W>().try_read(into);
      if (!n) return wait_readable<W>();  // all there was is passed on already
      if (!*n) return failed(std::move(n->error()));
      return passing_on<W>(**n);
    } else {
      ++pending_;
      reader<W>().async_read_some(asio::buffer(into.data(), into.size()),
                                  bind([this](std::error_code ec, std::size_t n) {
                                    --pending_;
                                    if (ended()) return finish_if_done();
                                    if (ec == asio::error::eof) return passing_on<W>(0);
                                    if (ec) return failed(read_error<W>(ec));
                                    passing_on<W>(n);
                                  }));
    }
  }

  // `n` bytes were read; none is the end of the stream, passed on as a shutdown of the writer's sending side.
  template <Way W>
  void passing_on(std::size_t n) {
    Direction& d = direction<W>();
    if (n == 0) {
      d.buffer.give_back();
      ++pending_;
      writer<W>().async_shutdown(bind([this](std::error_code ec) {
        --pending_;
        if (ended()) return finish_if_done();
        if (ec) return failed(write_error<W>(ec));
        direction<W>().ended = true;
        if (upload_.ended && download_.ended) end(Ending::done);
      }));
      return;
    }
    d.length = static_cast<std::uint32_t>(n);
    d.written = 0;
    write<W>();
  }

  template <Way W>
  void write() {
    Direction& d = direction<W>();
    ++pending_;
    writer<W>().async_write_some(asio::const_buffer(d.buffer.held() + d.written, d.length - d.written),
                                 bind([this](std::error_code ec, std::size_t n) { wrote<W>(ec, n); }));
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
    const bool filled = d.length == d.buffer.size();
    d.buffer.passed_on(d.length);
    d.length = 0;
    if (filled) return read<W>();
    wait_readable<W>();
  }

  // The download without a buffer: the outbound socket is read straight into the application's send queue,
  // as much as there is room for, and each fill is counted once it is queued.
  void fill() {
    ++pending_;
    app_.async_write_from(stack::FillRef(filler_), bind([this](std::error_code ec, std::size_t n) {
                            --pending_;
                            if (!ec) count<Way::download>(n);
                            if (ended()) return finish_if_done();
                            if (ec == asio::error::would_block) return wait_readable<Way::download>();
                            if (ec == asio::error::eof) return passing_on<Way::download>(0);
                            if (ec) {
                              const std::unique_ptr<Error> source = std::move(source_error_);
                              return failed(source ? std::move(*source) : App::error_of(ec));
                            }
                            fill();
                          }));
  }
  // Called by the application stream, on its thread, with room in its send queue.
  stack::Filled fill_from_outbound(stack::SendRoom room) {
    if constexpr (FillableFrom<App, Out>) {
      std::optional<Result<std::size_t>> got = out_.try_read_into(room);
      if (!got) return {.error = asio::error::would_block};
      if (!*got) {
        source_error_ = std::make_unique<Error>(std::move(got->error()));
        return {.error = std::make_error_code(std::errc::io_error)};
      }
      return {.bytes = **got};
    } else {
      return {.error = asio::error::operation_not_supported};
    }
  }
  struct Filler {
    TcpRelay* self;
    stack::Filled operator()(stack::SendRoom room) const { return self->fill_from_outbound(room); }
  };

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

  // The first end decides. A close request means the flow's network was lost, not that the destination
  // finished: the application's connection is reset, so that a download cut off there can never pass for a
  // complete one. Otherwise both streams are released as dropping them would; the chunks still in flight
  // are abandoned on purpose.
  void end(Ending how) {
    if (ended()) return;
    ending_ = how;
    if (how == Ending::closed)
      app_.reset();
    else
      app_.close();
    out_.close();
    // The buffers stay until every operation came back: a write may still be reading from one.
    finish_if_done();
  }

  // Completes once ended and every operation came back, after letting go of the flow: its lease, then its
  // guard (the flow leaves the table).
  void finish_if_done() {
    if (!ended() || pending_ > 0) return;
    if (auto slot = asio::get_associated_cancellation_slot(handler_); slot.is_connected()) slot.clear();
    { const net::LinkLease lease = std::move(lease_); }
    { const FlowGuard guard = std::move(guard_); }
    const std::shared_ptr<TcpRelay> self = std::move(self_);
    Handler handler = std::move(handler_);
    switch (ending_) {
      case Ending::aborted:
        return std::move(handler)(asio::error::operation_aborted, std::nullopt);
      case Ending::closed:
        return std::move(handler)(std::error_code{}, std::nullopt);
      case Ending::failed:
        return std::move(handler)(std::error_code{}, Result<void>(std::unexpected(std::move(*error_))));
      default:
        return std::move(handler)(std::error_code{}, Result<void>{});
    }
  }

  bool ended() const { return ending_ != Ending::running; }
  Flow& flow() { return *guard_.flow(); }

  FlowGuard guard_;
  net::LinkLease lease_;
  Out out_;
  App app_;
  Handler handler_;
  executor_type executor_;
  Direction upload_;
  Direction download_;
  std::shared_ptr<TcpRelay> self_;       // while it runs
  std::unique_ptr<Error> error_;         // what it failed with
  std::unique_ptr<Error> source_error_;  // the outbound read's failure in a fill
  Filler filler_{this};
  bool fill_in_place_ = false;
  int pending_ = 0;
  Ending ending_ = Ending::running;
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
// executor, else on `executor`; it needs nobody to wait for it: its completion handler may be all that is
// left of the flow's task.
template <RelayStream App, RelayStream Out, class Token>
auto async_relay_tcp(const asio::any_io_executor& executor, App app, Out out, net::LinkLease lease,
                     FlowGuard guard, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code, detail::RelayOutcome)>(
      [&executor](auto handler, App app, Out out, net::LinkLease lease, FlowGuard guard) {
        using Relay = detail::TcpRelay<App, Out, std::decay_t<decltype(handler)>>;
        std::make_shared<Relay>(executor, std::move(app), std::move(out), std::move(lease), std::move(guard),
                                std::move(handler))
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
