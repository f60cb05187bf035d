#include "engine/loop.h"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <optional>
#include <variant>

#include "engine/icmp.h"
#include "engine/memory_release.h"
#include "engine/tcp.h"
#include "engine/udp.h"
#include "log/log.h"
#include "net/ip_text.h"
#include "rt/task.h"
#include "rt/time.h"
#include "sys/memory.h"

namespace brindlemoor::engine {
namespace {

constexpr std::string_view log_target = "brindlemoor_lib::engine";
constexpr auto reap_period = std::chrono::seconds(1);
// After a link lost an address, its flows are looked at on this many passes: a flow that was still connecting
// from that address (up to the flow connect limit, after sniffing) notes its link only later.
constexpr int lost_address_passes = 10;

// Registers the stream's flow (making room for it first when flows of its protocol are bounded), through the
// users' share when there is one. Null when the share refused it.
template <class Stream>
std::shared_ptr<Flow> enter_flow(FlowProto proto, const Stream& stream, FlowTable& flows, UserShare* share,
                                 std::optional<std::size_t> limit) {
  SocketAddress client = SocketAddress::from(stream.client());
  SocketAddress destination = SocketAddress::from(stream.destination());
  std::shared_ptr<Flow> flow;
  // Every shard registers into the one table: the bound holds for the engine as a whole.
  const auto enter = [&] {
    flow = limit ? flows.register_flow(proto, client, destination, *limit)
                 : flows.register_flow(proto, client, destination);
  };
  if (share) {
    (void)share->admit(proto, client, destination, flows, enter);
  } else {
    enter();
  }
  return flow;
}

// Starts `serve` for the stream with its flow's guard, which goes with whatever carries the flow to its end.
template <class Stream, class Serve>
void start_flow(const asio::any_io_executor& executor, const std::shared_ptr<Flow>& flow, Stream stream,
                const std::shared_ptr<net::Dialer>& dialer, const std::shared_ptr<FlowTable>& flows,
                Serve serve) {
  rt::Task<void> task =
      rt::spawn(executor, [guard = FlowGuard(flows, flow), stream = std::move(stream), dialer,
                           serve]() mutable { return serve(std::move(stream), dialer, std::move(guard)); });
  flows->attach(*flow, std::move(task));
}

}  // namespace

void dispatch_stream(const asio::any_io_executor& executor, stack::Accepted item,
                     const std::shared_ptr<net::Dialer>& dialer, const std::shared_ptr<FlowTable>& flows,
                     const std::shared_ptr<EchoSockets>& echoes, UserShare* share) {
  // A flow refused for its user's share is dropped here: its stream goes unrelayed (a TCP connection is
  // reset, a datagram goes unanswered).
  if (auto* tcp = std::get_if<stack::TcpStream>(&item)) {
    if (auto flow = enter_flow(FlowProto::tcp, *tcp, *flows, share, std::nullopt)) {
      start_flow(executor, flow, std::move(*tcp), dialer, flows, serve_tcp);
    }
  } else if (auto* udp = std::get_if<stack::UdpStream>(&item)) {
    if (auto flow = enter_flow(FlowProto::udp, *udp, *flows, share, max_udp_flows)) {
      start_flow(executor, flow, std::move(*udp), dialer, flows, serve_udp);
    }
  } else if (auto* packet = std::get_if<stack::TransportPacket>(&item)) {
    // No flow: the echo task runs by itself.
    (void)rt::spawn(executor, serve_icmp(std::move(*packet), dialer, echoes));
  }
  // Network-layer data that is neither IPv4 nor IPv6 has nowhere to go.
}

using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> wait_stopped(StopReceiver stop) {
  if (stop.borrow()) co_return;
  while (co_await stop.changed()) {
    if (stop.borrow()) co_return;
  }
}

namespace {

// Dispatches accepted items until the stack fails. Returns only on that failure; the stop cancels it.
asio::awaitable<void> dispatch_accepted(stack::Stack& stack, const StopReceiver& stop,
                                        const Dispatch& dispatch) {
  // The stop is looked at before every accept, so a steady stream of new items cannot keep it waiting; an
  // item that was ready together with the stop is left in the stack and goes with it.
  while (!stop.borrow()) {
    Result<stack::Accepted> item = co_await stack.accept();
    if (!item) {
      // An accept cancelled by the stop ends the loop quietly; any other failure is the stack's.
      const asio::cancellation_state cancelled = co_await asio::this_coro::cancellation_state;
      if (cancelled.cancelled() == asio::cancellation_type::none)
        BM_ERROR(log_target, "packet stack stopped: {}", item.error().message());
      co_return;
    }
    dispatch(std::move(*item));
  }
}

}  // namespace

asio::awaitable<void> accept_loop(stack::Stack stack, StopReceiver stop, std::shared_ptr<FlowTable> flows,
                                  Dispatch dispatch) {
  // One race between the accepting and the stop for the loop's whole life, not one per item: a new
  // connection costs one accept, with no branch started and none cancelled for it.
  co_await (dispatch_accepted(stack, stop, dispatch) || wait_stopped(stop));
  flows->close_all();
  // The adapter is gone when the loop ends, so that a stop is complete once the engine's tasks are.
  co_await stack.shut_down();
}

void reap_lost_flows_once(const net::LinkRegistry& links, FlowTable& flows) {
  for (const std::shared_ptr<net::Link>& link : net::links_snapshot(links)) {
    if (net::is_usable(*link)) continue;
    if (const std::size_t closed = flows.close_on_link(link->id); closed > 0) {
      BM_INFO(log_target, "{}: closed {} flows after the network was lost", link->id, closed);
    }
  }
}

namespace {

// One link's flows that went with its addresses.
struct LostAddressReset {
  std::size_t flows = 0;
  std::vector<asio::ip::address> addresses;
};

}  // namespace

void reset_flows_of_lost_addresses(const net::LinkRegistry& links, FlowTable& flows) {
  // The usable links only: the flows of the others are closed as lost already.
  struct Held {
    const net::Link* link;
    std::vector<asio::ip::address> addresses;
  };
  std::vector<Held> held;
  const std::vector<std::shared_ptr<net::Link>> snapshot = net::links_snapshot(links);
  for (const std::shared_ptr<net::Link>& link : snapshot) {
    if (net::is_usable(*link)) held.push_back({link.get(), link->addresses.get()});
  }
  if (held.empty()) return;
  const auto gone = [&held](const Flow& flow) -> const Held* {
    if (flow.local().is_unspecified()) return nullptr;
    const std::string& id = *flow.link.get();
    for (const Held& h : held) {
      if (h.link->id != id) continue;
      const bool kept = std::find(h.addresses.begin(), h.addresses.end(), flow.local()) != h.addresses.end();
      return kept ? nullptr : &h;
    }
    return nullptr;
  };
  const std::vector<std::shared_ptr<Flow>> closed =
      flows.close_where([&gone](const Flow& flow) { return gone(flow) != nullptr; });
  if (closed.empty()) return;

  std::vector<std::pair<const net::Link*, LostAddressReset>> resets;
  for (const std::shared_ptr<Flow>& flow : closed) {
    const Held* h = gone(*flow);
    if (h == nullptr) continue;
    auto it = std::find_if(resets.begin(), resets.end(), [&](const auto& r) { return r.first == h->link; });
    if (it == resets.end()) it = resets.insert(resets.end(), {h->link, {}});
    ++it->second.flows;
    auto& addresses = it->second.addresses;
    if (std::find(addresses.begin(), addresses.end(), flow->local()) == addresses.end())
      addresses.push_back(flow->local());
  }
  for (const auto& [link, reset] : resets) {
    std::string texts;
    for (const asio::ip::address& address : reset.addresses) {
      if (!texts.empty()) texts += ", ";
      texts += net::ip_text(address);
    }
    BM_INFO(log_target, "{}: reset {} flows after the link's address {} went away", link->id, reset.flows,
            texts);
  }
}

asio::awaitable<void> reap_lost_flows(StopReceiver stop, std::shared_ptr<net::LinkRegistry> links,
                                      std::shared_ptr<FlowTable> flows) {
  rt::Interval interval(co_await asio::this_coro::executor, reap_period);
  MemoryRelease release;
  std::uint64_t seen_losses = net::address_losses(*links);
  int lost_address_checks = 0;
  for (;;) {
    std::variant<std::monostate, std::monostate> next = co_await (interval.tick() || wait_stopped(stop));
    if (next.index() == 1) co_return;
    reap_lost_flows_once(*links, *flows);
    // Flows are only walked for lost addresses for a while after a refresh found one gone.
    if (const std::uint64_t losses = net::address_losses(*links); losses != seen_losses) {
      seen_losses = losses;
      lost_address_checks = lost_address_passes;
    }
    if (lost_address_checks > 0) {
      --lost_address_checks;
      reset_flows_of_lost_addresses(*links, *flows);
    }
    if (release.due(flows->len())) sys::release_free_memory();
  }
}

}  // namespace brindlemoor::engine
