#pragma once
// The engine's two long-lived tasks. The packet loop takes every stream and packet that the user-space stack
// accepts from the adapter and hands it to the dispatcher, which starts the task that serves it; when the
// loop ends, every flow ends with it and the stack stops. The lost-network reaper closes, once a second, the
// flows of every link that is no longer usable. Both end on the engine's stop signal: true on the stop
// channel, or the channel closing because the engine that holds its sender is gone.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "engine/flows.h"
#include "engine/icmp.h"
#include "engine/user_share.h"
#include "net/dialer.h"
#include "net/links.h"
#include "rt/watch.h"
#include "stack/stack.h"

namespace brindlemoor::engine {

using StopSender = rt::WatchSender<bool>;
using StopReceiver = rt::WatchReceiver<bool>;

// Completes as soon as the stop channel holds true (at once when it already does) or is closed.
asio::awaitable<void> wait_stopped(StopReceiver stop);

// Starts serving one accepted item; never waits.
using Dispatch = std::function<void(stack::Accepted)>;

// A TCP or UDP stream becomes a flow of `flows`, served by a task on `executor` that holds the flow's guard
// and whose abort handle the table keeps; a packet of another transport gets an echo task (through `echoes`)
// and no flow; other network-layer data is dropped. With `share`, a stream whose user is at its share of the
// flows is refused (engine/user_share.h).
void dispatch_stream(const asio::any_io_executor& executor, stack::Accepted item,
                     const std::shared_ptr<net::Dialer>& dialer, const std::shared_ptr<FlowTable>& flows,
                     const std::shared_ptr<EchoSockets>& echoes, UserShare* share = nullptr);

// Dispatches every accepted item until the stop signal or an accept error ("packet stack stopped: {}", logged
// as an error). Then aborts every flow of `flows` and stops the stack, and ends once the stack has let its
// device go.
asio::awaitable<void> accept_loop(stack::Stack stack, StopReceiver stop, std::shared_ptr<FlowTable> flows,
                                  Dispatch dispatch);

// Every second, from its start on, closes the flows of each link that is not usable (logging
// "{}: closed {} flows after the network was lost" when a pass closed any) and those dialled from an address
// their link lost, until the stop signal. After many
// flows have ended it also gives their freed memory back to the system.
asio::awaitable<void> reap_lost_flows(StopReceiver stop, std::shared_ptr<net::LinkRegistry> links,
                                      std::shared_ptr<FlowTable> flows);

// One pass of the reaper.
void reap_lost_flows_once(const net::LinkRegistry& links, FlowTable& flows);

// Resets the flows of every usable link that were dialled from an address the link no longer has (a new
// lease, a retired temporary IPv6 address): such a flow can never carry a byte again, and its application is
// better told at once than left to wait. Logs "{}: reset {} flows after the link's address {} went away" per
// link. The reaper runs it on its passes for a while after a refresh found an address gone.
void reset_flows_of_lost_addresses(const net::LinkRegistry& links, FlowTable& flows);

}  // namespace brindlemoor::engine
