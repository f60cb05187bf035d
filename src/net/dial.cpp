#include "net/dial.h"

#include <fmt/format.h>

#include <asio/bind_executor.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <optional>
#include <system_error>
#include <tuple>

#include "net/ip_text.h"
#include "rt/asio_tokens.h"

namespace brindlemoor::net {

std::optional<std::string_view> local_shortage(const Error& error) {
  switch (error.os_code()) {
    case EMFILE:
      return "open files";
    case ENFILE:
      return "the system's open files";
    case ENOBUFS:
      return "socket buffers";
    case ENOMEM:
      return "memory";
    default:
      return std::nullopt;
  }
}

Result<sys::OwnedSocket> bind_to_link(const LinkInfo& info, bool ipv6, sys::SocketType type) {
  std::optional<asio::ip::address> local;
  if (ipv6 && info.ipv6) local = *info.ipv6;
  if (!ipv6 && info.ipv4) local = *info.ipv4;
  if (!local) {
    return fail(ErrorKind::address_not_available,
                fmt::format("{} has no IPv{} address", info.name, ipv6 ? 6 : 4));
  }
  return sys::open_pinned_socket(*local, info.if_index, type);
}

asio::awaitable<Result<TcpSocket>> dial_tcp(LinkInfo info, asio::ip::tcp::endpoint destination,
                                            std::chrono::steady_clock::duration limit) {
  auto bound = bind_to_link(info, destination.address().is_v6(), sys::SocketType::stream);
  if (!bound) co_return fail(std::move(bound.error()));

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  TcpSocket socket(static_cast<asio::io_context&>(asio::query(executor, asio::execution::context)));
  std::error_code ec;
  socket.assign(destination.protocol(), bound->get(), ec);
  if (ec) co_return fail(Error::from(ec));
  bound->release();

  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) co_return fail(Error::from(ec));

  // A destination on this machine or close by often answers within the connect call itself; asked once more
  // at once, such a connect needs no readiness wait and no timer at all.
  Result<sys::ConnectProgress> progress = sys::connect_step(socket.native_handle(), destination);
  if (progress && *progress == sys::ConnectProgress::in_progress)
    progress = sys::connect_step(socket.native_handle(), destination);
  if (!progress) co_return fail(std::move(progress.error()));
  if (*progress == sys::ConnectProgress::connected) co_return std::move(socket);

  // Otherwise the socket's writability and the time limit race as two plain operations: no coroutine is
  // started for either, and the loser completes with an error code rather than an exception. Both complete
  // on this task's executor, as the rest of the task runs.
  asio::steady_timer timer(executor, limit);
  for (;;) {
    auto [order, wait_ec, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            socket.async_wait(asio::socket_base::wait_write,
                              asio::bind_executor(executor, asio::experimental::deferred)),
            timer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 1 && !timer_ec) {
      co_return fail(ErrorKind::timed_out,
                     fmt::format("connecting to {} through {} timed out",
                                 socket_address_text(destination.address(), destination.port()), info.name));
    }
    if (wait_ec) co_return fail(Error::from(wait_ec));
    progress = sys::connect_step(socket.native_handle(), destination);
    if (!progress) co_return fail(std::move(progress.error()));
    if (*progress == sys::ConnectProgress::connected) co_return std::move(socket);
  }
}

}  // namespace brindlemoor::net
