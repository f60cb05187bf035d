#pragma once
// One run of the traffic engine, from "on" to "off". `Engine::start` builds the capture in a fixed order: the
// adapter, its address and the capture routes, the IPv4 preference, the user-space stack behind the packet
// gate, the flow table and the engine's two tasks. `Engine::stop` undoes it in order; dropping an engine that
// was not stopped still deletes the routes, puts the preference back and ends the tasks.
//
// Everything a start does to the system goes through `EngineSystem`, so that the order and what each failing
// step leaves behind can be checked with a fake.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/thread_pool.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/adapter.h"
#include "engine/flows.h"
#include "engine/loop.h"
#include "net/links.h"
#include "net/router.h"
#include "rt/error.h"
#include "rt/task.h"
#include "stack/config.h"
#include "stack/device.h"
#include "sys/command.h"
#include "sys/net_config.h"
#include "sys/prefix_policy.h"
#include "sys/system_paths.h"

namespace brindlemoor::engine {

// An adapter opened for this run, until the stack's shards take its packet devices.
class OpenedAdapter {
 public:
  virtual ~OpenedAdapter() = default;
  virtual Result<std::uint32_t> interface_index() = 0;
  // The adapter's packet devices, one per queue: at least one, at most one per executor, the i-th served by
  // `executors[i]`, each of which runs on one thread alone when `single_threaded`. Runs in the adapter's
  // network namespace (on a thread of the engine's runtime).
  virtual std::vector<std::unique_ptr<stack::PacketDevice>> into_devices(
      std::span<const asio::any_io_executor> executors, bool single_threaded) = 0;
};

// The system's side of a start and a stop.
class EngineSystem {
 public:
  virtual ~EngineSystem() = default;
  // "{} is missing" when the adapter can't be made here; nothing is touched before this check.
  virtual Result<void> check_adapter_support() = 0;
  virtual void remove_stale_routes() = 0;
  // Blocking: runs on the blocking pool.
  virtual Result<std::unique_ptr<OpenedAdapter>> create_adapter(
      std::vector<asio::ip::address> dns_servers) = 0;
  virtual Result<InstalledRoutes> configure_tunnel(std::uint32_t if_index) = 0;
  virtual Result<std::uint32_t> prefer_ipv4() = 0;
  virtual void restore_prefix_policy(std::uint32_t saved_precedence) = 0;
  // Makes IPv4 preferred again when another program took the preference away while the engine runs; true
  // when it was put back. Blocking.
  virtual Result<bool> keep_ipv4_preferred() { return false; }
  // The local user of each socket bound to the adapter's addresses (the applications' ends of the flows),
  // for the users' fair shares (engine/user_share.h). Blocking. None known by default.
  virtual sys::OwnerMap tunnel_socket_users() { return {}; }
  // The local user of the application's socket of one new flow (its client and destination). Blocking.
  virtual std::optional<std::uint32_t> tunnel_socket_user(FlowProto /*proto*/,
                                                          const SocketAddress& /*client*/,
                                                          const SocketAddress& /*destination*/) {
    return std::nullopt;
  }
};

// The real system, in the network namespace of the calling thread (and of the runtime's threads, which must
// share it: the adapter is made on a blocking-pool thread). Fails when rtnetlink can't be opened.
Result<std::shared_ptr<EngineSystem>> system_engine(const asio::any_io_executor& executor,
                                                    sys::SystemPaths paths = {});

// The stack's settings for the engine: MTU 1500, UDP idle 60 s, TCP idle 1800 s, send limit and receive
// buffer 256 KiB.
stack::StackConfig stack_config();

class Engine {
 public:
  // The runtime the engine's tasks run on and whose blocking pool makes the adapter. The user-space stack
  // runs in shards, one per queue of the adapter and up to one per `stack_executors` (single-threaded
  // contexts): a shard's stack, its packet loop and every flow it accepts run on its executor alone, so that
  // no packet or read waits for another thread, and the kernel spreads flows over the shards. One shard on
  // `executor` when there is no stack executor. The flow table, the router and the links' counters are
  // shared by all shards.
  struct Runtime {
    asio::any_io_executor executor;
    asio::thread_pool& blocking;
    std::vector<asio::any_io_executor> stack_executors = {};
  };

  static asio::awaitable<Result<Engine>> start(std::vector<asio::ip::address> dns_servers,
                                               std::shared_ptr<net::LinkRegistry> links,
                                               std::shared_ptr<net::Router> router,
                                               std::shared_ptr<EngineSystem> system, Runtime runtime);

  // Deletes the routes and puts the preference back before it waits for anything, then signals the stop and
  // awaits both tasks. Never fails. A caller that gives up while it waits leaves the tasks to end by
  // themselves (the stop channel is closed with the engine).
  static asio::awaitable<void> stop(Engine engine);

  Engine(Engine&& other) noexcept;
  Engine& operator=(Engine&&) = delete;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  const std::shared_ptr<FlowTable>& flows() const { return flows_; }
  // Whether IPv6 is captured too: not where the machine has IPv6 switched off.
  bool captures_ipv6() const { return captures_ipv6_; }
  // The stack shards the engine runs: one per queue of the adapter.
  std::size_t shards() const { return shards_; }
  // Whether one of the engine's tasks has ended already (the watchdog's test); never waits.
  bool task_finished() const;
  // Puts back what another program took from the running capture: each capture route that is gone (logged
  // as "capture route {} was gone: put back") and the IPv4 preference (a failure there is only a warning).
  // An error when a route can't be put back: nothing is captured as it should be. Blocking; never at the
  // same time as a stop.
  Result<void> keep_capture();

 private:
  Engine(std::shared_ptr<EngineSystem> system, std::shared_ptr<FlowTable> flows, InstalledRoutes routes,
         std::optional<std::uint32_t> saved_precedence, StopSender stop, std::vector<rt::Task<void>> tasks,
         std::size_t shards);

  // Deletes the routes and puts the preference back, once.
  void undo_system_changes();

  std::shared_ptr<EngineSystem> system_;
  std::shared_ptr<FlowTable> flows_;
  std::optional<InstalledRoutes> routes_;
  std::optional<std::uint32_t> saved_precedence_;
  std::optional<StopSender> stop_;
  // One accept_loop per shard, then reap_lost_flows.
  std::vector<rt::Task<void>> tasks_;
  bool captures_ipv6_ = false;
  std::size_t shards_ = 0;
};

}  // namespace brindlemoor::engine
