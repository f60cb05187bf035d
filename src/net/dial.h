#pragma once
// Sockets pinned to a link: every outbound connection of the program leaves through one chosen link, whatever
// the routing table says. `bind_to_link` makes such a socket and `dial_tcp` connects one within a time limit.
// Which link a flow uses is the dialer's business (`net/dialer.h`).

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string_view>

#include "net/links.h"
#include "rt/error.h"
#include "sys/sockets.h"

namespace brindlemoor::net {

// What ran out when a socket or connection failed for want of a resource of this machine or program rather
// than of the link: "open files" (the program's limit), "the system's open files", "socket buffers",
// "memory". Such a failure says nothing about the link, and trying another link does not help.
std::optional<std::string_view> local_shortage(const Error& error);

// A pinned TCP socket. Its I/O executor is its io_context's own, not a polymorphic one: the socket and each
// of its pending operations are much smaller (an idle flow holds one and a pending readiness wait), and the
// handlers given to it name the executor they run on themselves. Converts to asio::ip::tcp::socket.
using TcpSocket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

// A socket of the family (IPv6 when `ipv6`) pinned to the link's interface and bound to the link's own
// address of that family with an OS-chosen port, non-blocking. A link without such an address gives "{name}
// has no IPv{4|6} address" and no socket is made.
Result<sys::OwnedSocket> bind_to_link(const LinkInfo& info, bool ipv6, sys::SocketType type);

// A TCP connection to `destination` through the link, with TCP_NODELAY on. The connect runs under `limit`;
// when it passes, the socket is closed and the error is "connecting to {destination} through {name} timed
// out". Runs on an executor of an io_context, as every task of this program does.
asio::awaitable<Result<TcpSocket>> dial_tcp(LinkInfo info, asio::ip::tcp::endpoint destination,
                                            std::chrono::steady_clock::duration limit);

}  // namespace brindlemoor::net
