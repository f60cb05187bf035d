#pragma once
// The TCP relay: moves one flow's bytes between the application's connection and the outbound connection
// through its link, counting every chunk once it has been passed on in full, until the application's side is
// finished, either side fails, or the flow is asked to close. Written over any byte stream with coroutine
// read, write and shutdown, so the same code relays the user-space stack's streams and kernel sockets.

#include <sys/socket.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/flows.h"
#include "engine/relay_buffer.h"
#include "net/links.h"
#include "rt/error.h"

namespace brindlemoor::engine {

// A duplex byte stream as the relay uses it: `read` gives 0 at the end of the stream, `write` may accept part
// of the bytes, `shutdown` ends the sending direction, `reset` ends the connection at once with a reset. One
// read and one write may be in progress at once.
template <class S>
concept ByteStream = requires(S& s, std::span<std::uint8_t> in, std::span<const std::uint8_t> out) {
  { s.read(in) } -> std::same_as<asio::awaitable<Result<std::size_t>>>;
  { s.write(out) } -> std::same_as<asio::awaitable<Result<std::size_t>>>;
  { s.shutdown() } -> std::same_as<asio::awaitable<Result<void>>>;
  { s.reset() } -> std::same_as<void>;
};

// A byte stream that can wait for bytes without a buffer: `wait_readable` waits until bytes, the end or a
// failure are there, so that the read after it completes at once. A relay holds no buffer for such a stream
// while it is idle.
template <class S>
concept WaitableStream = ByteStream<S> && requires(S& s) {
  { s.wait_readable() } -> std::same_as<asio::awaitable<Result<void>>>;
};

// A waitable stream that can also take what is there without waiting: `try_read` gives nothing when it would
// have to wait.
template <class S>
concept ReadinessStream = WaitableStream<S> && requires(S& s, std::span<std::uint8_t> in) {
  { s.try_read(in) } -> std::same_as<std::optional<Result<std::size_t>>>;
};

// A kernel TCP socket as a ByteStream. When it goes, its sending direction is shut down unless that was done
// already, then it is closed.
class SocketStream {
 public:
  explicit SocketStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  SocketStream(SocketStream&&) noexcept = default;
  SocketStream& operator=(SocketStream&&) = delete;
  ~SocketStream() {
    std::error_code ignored;
    if (socket_.is_open() && !shut_) socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  }

  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer) {
    std::error_code ec;
    const std::size_t n = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return 0;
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

  // Completes at once when bytes, the end or a failure are there already: the wait re-arms the socket's
  // readiness, which reports what is pending.
  asio::awaitable<Result<void>> wait_readable() {
    std::error_code ec;
    co_await socket_.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(Error::from(ec));
    co_return Result<void>{};
  }

  asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> bytes) {
    std::error_code ec;
    const std::size_t n = co_await socket_.async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                                            asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(Error::from(ec));
    co_return n;
  }

  asio::awaitable<Result<void>> shutdown() {
    std::error_code ec;
    socket_.shutdown(asio::socket_base::shutdown_send, ec);
    if (ec) co_return fail(Error::from(ec));
    shut_ = true;
    co_return Result<void>{};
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

// Copies `reader` to `writer` until the end of the stream, which shuts the writer's sending direction down,
// or an error. `count(n)` runs after each chunk of n bytes has been written whole.
//
// A reader that can wait for bytes without a buffer gets one only while bytes are there to read.
template <ByteStream R, ByteStream W, class Count>
asio::awaitable<Result<void>> copy_stream(R& reader, W& writer, Count count) {
  RelayBuffer buffer(co_await asio::this_coro::executor);
  bool drained = true;
  for (;;) {
    Result<std::size_t> n = 0;
    std::span<std::uint8_t> into;
    if constexpr (WaitableStream<R>) {
      if (drained) {
        buffer.give_back();
        if (auto waited = co_await reader.wait_readable(); !waited) co_return fail(waited.error());
      }
      into = buffer.get();
      if constexpr (ReadinessStream<R>) {
        auto ready = reader.try_read(into);
        drained = !ready;
        if (!ready) continue;
        n = std::move(*ready);
      } else {
        n = co_await reader.read(into);
      }
    } else {
      into = buffer.get();
      n = co_await reader.read(into);
    }
    if (!n) co_return fail(n.error());
    if (*n == 0) co_return co_await writer.shutdown();
    if (auto written = co_await write_all(writer, std::span<const std::uint8_t>(into.data(), *n)); !written)
      co_return written;
    count(static_cast<std::uint64_t>(*n));
    buffer.passed_on(*n);
    // A read that did not fill the buffer took all there was.
    drained = *n < into.size();
  }
}

namespace detail {

// Parks until cancelled.
inline asio::awaitable<void> wait_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

// Ends the calling coroutine as aborted when its task was aborted while it waited for a group of branches
// whose winner returned normally, so that an abort always reads as one.
inline asio::awaitable<void> end_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw std::system_error(asio::error::operation_aborted);
}

}  // namespace detail

// Relays one TCP flow. Returns nothing when it ended on the flow's close request; otherwise success once
// both directions reached their end of stream (each end passed on as a shutdown of the other side's sending
// direction), or the first error. Either side may end first: an application that sends its request and ends
// its sending direction still gets the whole answer, and a destination that ends first still gets the rest
// of the upload.
//
// A close request means the flow's network was lost, not that the destination finished: the application's
// connection is reset, so that a download cut off there can never pass for a complete one.
template <ByteStream App, ByteStream Out>
asio::awaitable<std::optional<Result<void>>> relay_tcp(App& app, Out& outbound, const net::LinkLease& lease,
                                                       Flow& flow) {
  using asio::experimental::make_parallel_group;
  using asio::experimental::wait_for_one;
  auto executor = co_await asio::this_coro::executor;

  // Directions that reached their end of stream: the first waits for the second, whose success ends the
  // relay.
  std::atomic<int> ended{0};
  auto finish = [&](Result<void> outcome) -> asio::awaitable<Result<void>> {
    if (outcome && ended.fetch_add(1, std::memory_order_acq_rel) == 0) co_await detail::wait_forever();
    co_return outcome;
  };
  auto upload = [&]() -> asio::awaitable<Result<void>> {
    co_return co_await finish(co_await copy_stream(app, outbound, [&](std::uint64_t n) {
      lease.add_tx(n);
      flow.tx_bytes.fetch_add(n, std::memory_order_relaxed);
    }));
  };
  auto download = [&]() -> asio::awaitable<Result<void>> {
    co_return co_await finish(co_await copy_stream(outbound, app, [&](std::uint64_t n) {
      lease.add_rx(n);
      flow.rx_bytes.fetch_add(n, std::memory_order_relaxed);
    }));
  };
  auto close = [&]() -> asio::awaitable<void> { co_await flow.close.notified(); };

  // The first branch to complete decides; the others are cancelled and awaited before this returns, so
  // nothing they reference goes away under them. Their unfinished chunks are abandoned on purpose.
  auto [order, upload_error, upload_result, download_error, download_result, close_error] =
      co_await make_parallel_group(asio::co_spawn(executor, upload(), asio::experimental::deferred),
                                   asio::co_spawn(executor, download(), asio::experimental::deferred),
                                   asio::co_spawn(executor, close(), asio::experimental::deferred))
          .async_wait(wait_for_one(), asio::use_awaitable);
  co_await detail::end_if_cancelled();

  switch (order[0]) {
    case 0:
      if (upload_error) std::rethrow_exception(upload_error);
      co_return std::move(upload_result);
    case 1:
      if (download_error) std::rethrow_exception(download_error);
      co_return std::move(download_result);
    default:
      if (close_error) std::rethrow_exception(close_error);
      app.reset();
      co_return std::nullopt;
  }
}

}  // namespace brindlemoor::engine
