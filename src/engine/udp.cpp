#include "engine/udp.h"

#include "stack/stack.h"

namespace brindlemoor::engine {

asio::awaitable<void> serve_udp(stack::UdpStream stream, std::shared_ptr<net::Router> router,
                                std::shared_ptr<Flow> flow) {
  co_await carry_udp(stream, *router, *flow);
}

static_assert(DatagramStream<stack::UdpStream>);

}  // namespace brindlemoor::engine
