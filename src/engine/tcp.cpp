/*
 * Runs each captured TCP flow of the user-space stack through the generic carry_tcp task.
 */
#include "engine/tcp.h"

#include "stack/stack.h"

namespace brindlemoor::engine {

asio::awaitable<void> serve_tcp(stack::TcpStream stream, std::shared_ptr<net::Dialer> dialer,
                                FlowGuard guard) {
  return carry_tcp(std::move(guard), std::move(dialer), std::move(stream));
}

// carry_tcp requires both concepts of the stack's stream.
static_assert(RelayStream<stack::TcpStream> && ByteStream<stack::TcpStream>);

}  // namespace brindlemoor::engine
