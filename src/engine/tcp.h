#pragma once
// TCP flows: the task that carries one TCP connection captured by the user-space stack. It checks that some link
// can carry the destination's family, reads the first bytes of web connections for the host name, connects
// through a link chosen by the router with the routing key, sends the bytes read first and relays both
// directions until the connection ends or the flow is asked to close.

#include <memory>

#include <asio/awaitable.hpp>

#include "engine/flows.h"
#include "net/router.h"

namespace brindlemoor::stack {
class TcpStream;
}

namespace brindlemoor::engine {

// The task body of one TCP flow. Ends quietly or with one Debug or Trace record; never fails.
asio::awaitable<void> serve_tcp(stack::TcpStream stream, std::shared_ptr<net::Router> router,
                                std::shared_ptr<Flow> flow);

}  // namespace brindlemoor::engine
