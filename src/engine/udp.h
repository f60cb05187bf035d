#pragma once
// UDP flows: the task that carries the datagrams between one application socket and one destination through a
// UDP socket pinned to a link chosen by the router (keyed by the destination address), one datagram at a time
// each way, until the stack ends the flow's stream, an error occurs, or a flow to port 53 has had every query
// answered.

#include <memory>

#include <asio/awaitable.hpp>

#include "engine/flows.h"
#include "net/router.h"

namespace brindlemoor::stack {
class UdpStream;
}

namespace brindlemoor::engine {

// The task body of one UDP flow. Ends quietly or with one Debug record; never fails.
asio::awaitable<void> serve_udp(stack::UdpStream stream, std::shared_ptr<net::Router> router,
                                std::shared_ptr<Flow> flow);

}  // namespace brindlemoor::engine
