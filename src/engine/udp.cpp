/*
 * Opens a UDP flow's outbound socket and hands the flow to carry_udp. open_udp_socket gets the
 * socket from the dialer keyed by the destination's address text, connects it, makes it
 * non-blocking and notes its link on the flow.
 */
#include "engine/udp.h"

#include <string>

#include "log/log.h"
#include "net/ip_text.h"
#include "rt/error.h"
#include "stack/stack.h"

namespace brindlemoor::engine {

std::optional<net::LeasedUdpSocket> open_udp_socket(net::Dialer& dialer, Flow& flow,
                                                    const asio::any_io_executor& executor) {
  const SocketAddress& destination = flow.destination;
  const std::string key = net::ip_text(destination.ip);
  auto dialled = dialer.open_udp(destination.udp(), key, executor);
  if (!dialled) {
    BM_DEBUG(udp_log_target, "udp {}: {}", destination.text(), dialled.error().message());
    return std::nullopt;
  }
  std::error_code ec;
  dialled->socket.connect(destination.udp(), ec);
  // Non-blocking is set only after a successful connect, and the one error code reports whichever
  // step failed.
  if (!ec) dialled->socket.non_blocking(true, ec);
  if (ec) {
    BM_DEBUG(udp_log_target, "udp {}: {}", destination.text(), Error::from(ec).message());
    return std::nullopt;
  }
  const asio::ip::udp::endpoint local = dialled->socket.local_endpoint(ec);
  // When local_endpoint fails, the link is still recorded, with a default-constructed address.
  flow.set_link(net::shared_id(dialled->lease.link()), ec ? asio::ip::address() : local.address());
  return std::move(*dialled);
}

asio::awaitable<void> serve_udp(stack::UdpStream stream, std::shared_ptr<net::Dialer> dialer,
                                FlowGuard guard) {
  return carry_udp(std::move(stream), std::move(dialer), std::move(guard));
}

// Checks at compile time that the stack's stream meets what the relay needs.
static_assert(DatagramStream<stack::UdpStream>);

}  // namespace brindlemoor::engine
