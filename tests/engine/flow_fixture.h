#pragma once
// Flows over loopback for the flow-task tests: a router whose one link is the loopback interface,
// destinations on loopback addresses of each test's own (so tests running at once never meet), and the flow's
// task started as the packet loop starts it.

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "engine/flows.h"
#include "net/dialer.h"
#include "net/router.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/link_fixture.h"
#include "support/loopback_peers.h"

namespace brindlemoor::engine::testing {

// 127.77.x.y, unique within this machine's test runs of the moment.
inline asio::ip::address unique_loopback_address() {
  static std::atomic<unsigned> counter{0};
  const unsigned n = counter++;
  return asio::ip::make_address(
      fmt::format("127.{}.{}.{}", 100 + (::getpid() % 100), (::getpid() / 100) % 250, 1 + n % 250));
}

inline bool has_root() {
  return ::geteuid() == 0;
}

class FlowFixture {
 public:
  FlowFixture() {
    net::RouterSettings settings;
    settings.sticky = true;  // makes the routing key visible in the sticky map
    settings.adaptive = false;
    router_ = std::make_shared<net::Router>(registry_, settings);
    dialer_ = std::make_shared<net::Dialer>(router_);
    link_ = net::testing::add_link(
        *registry_, {.id = "lo", .ipv4 = "127.0.0.1", .if_index = brindlemoor::testing::loopback_index()});
  }

  // Registers a flow to `destination` and runs `body(flow)` as its task, holding its guard.
  template <class Body>
  std::pair<std::shared_ptr<Flow>, rt::Task<void>> start(FlowProto proto, SocketAddress destination,
                                                         Body body) {
    auto flow =
        table_->register_flow(proto, {asio::ip::make_address("10.77.0.1"), 40000}, std::move(destination));
    auto task = rt::spawn(
        runtime_.executor(),
        [guard = FlowGuard(table_, flow), body = std::move(body)]() mutable -> asio::awaitable<void> {
          co_await body(*guard.flow());
        });
    table_->attach(*flow, task);
    return {flow, task};
  }

  // The same for a body that takes the flow's guard, `body(guard)`: the flow leaves the table with whatever
  // the body hands the guard to.
  template <class Body>
  std::pair<std::shared_ptr<Flow>, rt::Task<void>> start_guarded(FlowProto proto, SocketAddress destination,
                                                                 Body body) {
    auto flow =
        table_->register_flow(proto, {asio::ip::make_address("10.77.0.1"), 40000}, std::move(destination));
    auto task =
        rt::spawn(runtime_.executor(), [guard = FlowGuard(table_, flow), body = std::move(body)]() mutable {
          return body(std::move(guard));
        });
    table_->attach(*flow, task);
    return {flow, task};
  }

  void join(const rt::Task<void>& task) { (void)rt::block_on(runtime_, task.join()); }

  rt::Runtime runtime_{2, 1};
  std::shared_ptr<net::LinkRegistry> registry_ = std::make_shared<net::LinkRegistry>();
  std::shared_ptr<net::Router> router_;
  std::shared_ptr<net::Dialer> dialer_;
  std::shared_ptr<net::Link> link_;
  std::shared_ptr<FlowTable> table_ = std::make_shared<FlowTable>();
};

}  // namespace brindlemoor::engine::testing
