#include "engine/tcp.h"

#include "stack/stack.h"

namespace brindlemoor::engine {

asio::awaitable<void> serve_tcp(stack::TcpStream stream, std::shared_ptr<net::Router> router,
                                std::shared_ptr<Flow> flow) {
  co_await carry_tcp(stream, *router, *flow);
}

static_assert(RelayStream<stack::TcpStream> && ByteStream<stack::TcpStream>);

}  // namespace brindlemoor::engine
