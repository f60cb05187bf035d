#include "engine/engine.h"

#include <asio/this_coro.hpp>
#include <exception>
#include <utility>

#include "engine/gate.h"
#include "engine/user_share.h"
#include "log/log.h"
#include "net/adapter_identity.h"
#include "net/dialer.h"
#include "rt/blocking.h"
#include "stack/stack.h"
#include "sys/gai_conf.h"
#include "sys/limits.h"
#include "sys/tun.h"

namespace brindlemoor::engine {
namespace {

constexpr std::string_view log_target = "brindlemoor_lib::engine";

class TunAdapter final : public OpenedAdapter {
 public:
  explicit TunAdapter(sys::TunDevice device) : device_(std::move(device)) {}
  Result<std::uint32_t> interface_index() override {
    if (device_.index() <= 0)
      return fail(ErrorKind::not_found, fmt::format("{} has no interface index", device_.name()));
    return static_cast<std::uint32_t>(device_.index());
  }
  std::vector<std::unique_ptr<stack::PacketDevice>> into_devices(
      std::span<const asio::any_io_executor> executors, bool single_threaded) override {
    std::vector<sys::TunDevice> queues;
    for (std::size_t i = 1; i < executors.size() && device_.multi_queue(); ++i) {
      Result<sys::TunDevice> queue = device_.open_queue(executors[i]);
      if (!queue) {
        BM_WARN(log_target, "the adapter runs with {} queues: {}", i, queue.error().message());
        break;
      }
      queues.push_back(std::move(*queue));
    }
    // A queue left where the adapter was made still works, with a hop between threads for each wait.
    if (Result<void> moved = device_.move_to(executors.front()); !moved) {
      BM_DEBUG(log_target, "the adapter's first queue stays on the engine's threads: {}",
               moved.error().message());
    } else {
      device_.set_single_threaded(single_threaded);
    }
    for (sys::TunDevice& queue : queues) queue.set_single_threaded(single_threaded);
    std::vector<std::unique_ptr<stack::PacketDevice>> devices;
    devices.push_back(stack::make_tun_device(std::move(device_)));
    for (sys::TunDevice& queue : queues) devices.push_back(stack::make_tun_device(std::move(queue)));
    return devices;
  }

 private:
  sys::TunDevice device_;
};

class SystemEngine final : public EngineSystem {
 public:
  SystemEngine(asio::any_io_executor executor, std::shared_ptr<sys::NetConfig> net, sys::SystemPaths paths)
      : executor_(std::move(executor)),
        net_(std::move(net)),
        interfaces_(sys::os_interface_source()),
        runner_(sys::system_command_runner()),
        paths_(std::move(paths)),
        prefix_policy_(paths_.gai_conf) {}

  Result<void> check_adapter_support() override { return check_tun_device(paths_); }
  void remove_stale_routes() override { engine::remove_stale_routes(*net_, *interfaces_, paths_); }
  Result<std::unique_ptr<OpenedAdapter>> create_adapter(std::vector<asio::ip::address> dns_servers) override {
    Result<sys::TunDevice> device = engine::create_adapter(executor_, dns_servers, *net_, *runner_, paths_);
    if (!device) return fail(device.error());
    return std::make_unique<TunAdapter>(std::move(*device));
  }
  Result<InstalledRoutes> configure_tunnel(std::uint32_t if_index) override {
    return engine::configure_tunnel(net_, if_index, paths_);
  }
  Result<std::uint32_t> prefer_ipv4() override { return prefix_policy_.prefer_ipv4(); }
  void restore_prefix_policy(std::uint32_t saved_precedence) override {
    prefix_policy_.restore_prefix_policy(saved_precedence);
  }
  Result<bool> keep_ipv4_preferred() override { return prefix_policy_.keep_ipv4_preferred(); }
  sys::OwnerMap tunnel_socket_users() override {
    return sys::port_users(net::adapter_ipv4.to_v4(), net::adapter_ipv6.to_v6());
  }
  std::optional<std::uint32_t> tunnel_socket_user(FlowProto proto, const SocketAddress& client,
                                                  const SocketAddress& destination) override {
    return sys::socket_user(proto == FlowProto::tcp ? sys::Transport::tcp : sys::Transport::udp, client.ip,
                            client.port, destination.ip, destination.port);
  }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<sys::NetConfig> net_;
  std::unique_ptr<sys::InterfaceSource> interfaces_;
  std::unique_ptr<sys::CommandRunner> runner_;
  sys::SystemPaths paths_;
  sys::GaiConfPrefixPolicy prefix_policy_;
};

// Every flow holds descriptors: the engine may use all that the system allows the program. Returns that
// number (as found when it can't be raised; none known when it can't even be read).
std::optional<std::uint64_t> raise_open_file_limit() {
  const Result<sys::OpenFileLimit> limit = sys::raise_open_file_limit();
  if (!limit) {
    BM_WARN(log_target, "couldn't raise the open-file limit: {}", limit.error().message());
    return std::nullopt;
  }
  if (limit->after != limit->before) {
    BM_INFO(log_target, "open-file limit raised from {} to {}", limit->before, limit->after);
  }
  return limit->after;
}

// The adapter job on the blocking pool; a job that ends abnormally is an error like any other.
asio::awaitable<Result<std::unique_ptr<OpenedAdapter>>> create_adapter_job(
    std::shared_ptr<EngineSystem> system, std::vector<asio::ip::address> dns, asio::thread_pool& pool) {
  return rt::spawn_blocking(
      pool,
      [system = std::move(system), dns = std::move(dns)]() mutable -> Result<std::unique_ptr<OpenedAdapter>> {
        try {
          return system->create_adapter(std::move(dns));
        } catch (const std::exception& e) {
          return fail(ErrorKind::other, fmt::format("creating the adapter ended abnormally: {}", e.what()));
        } catch (...) {
          return fail(ErrorKind::other, "creating the adapter ended abnormally");
        }
      });
}

}  // namespace

Result<std::shared_ptr<EngineSystem>> system_engine(const asio::any_io_executor& executor,
                                                    sys::SystemPaths paths) {
  Result<std::shared_ptr<sys::NetConfig>> net = sys::open_net_config();
  if (!net) return fail(net.error());
  return std::make_shared<SystemEngine>(executor, std::move(*net), std::move(paths));
}

stack::StackConfig stack_config() {
  stack::StackConfig config;
  config.mtu = adapter_mtu;
  config.udp_idle_timeout = std::chrono::seconds(60);
  config.tcp_idle_timeout = std::chrono::seconds(1800);
  // A download's bytes wait here between the socket and the application's window: the relay reads the
  // socket only when there is room, so the queue must cover what is in flight to the application plus what
  // the next reads bring, or the shard idles between the application's acknowledgements. Only a flow that
  // moves data holds it; an idle flow's queue is empty.
  config.tcp_send_limit = 1048576;
  config.tcp_receive_buffer = 262144;
  return config;
}

asio::awaitable<Result<Engine>> Engine::start(std::vector<asio::ip::address> dns_servers,
                                              std::shared_ptr<net::LinkRegistry> links,
                                              std::shared_ptr<net::Router> router,
                                              std::shared_ptr<EngineSystem> system, Runtime runtime) {
  if (Result<void> supported = system->check_adapter_support(); !supported) co_return fail(supported.error());
  const std::optional<std::uint64_t> descriptors = raise_open_file_limit();
  system->remove_stale_routes();

  Result<std::unique_ptr<OpenedAdapter>> adapter =
      co_await create_adapter_job(system, std::move(dns_servers), runtime.blocking);
  if (!adapter) co_return fail(adapter.error());
  // From here on a failing step releases the adapter's devices with `adapter` or `devices`.
  Result<std::uint32_t> if_index = (*adapter)->interface_index();
  if (!if_index) co_return fail(if_index.error());
  BM_INFO(log_target, "adapter up on interface {}", *if_index);

  // Every queue is there before the capture routes lead a flow in: the kernel picks a new flow's queue by the
  // number of queues, and a flow must stay with the shard that answered its SYN.
  const std::vector<asio::any_io_executor> shards =
      runtime.stack_executors.empty() ? std::vector{runtime.executor} : runtime.stack_executors;
  std::vector<std::unique_ptr<stack::PacketDevice>> devices =
      (*adapter)->into_devices(shards, /*single_threaded=*/!runtime.stack_executors.empty());

  Result<InstalledRoutes> routes = system->configure_tunnel(*if_index);
  if (!routes) co_return fail(routes.error());

  std::optional<std::uint32_t> saved_precedence;
  if (Result<std::uint32_t> preferred = system->prefer_ipv4(); preferred) {
    saved_precedence = *preferred;
  } else {
    BM_WARN(log_target, "couldn't make IPv4 preferred: {}", preferred.error().message());
  }

  // Nothing below can fail.
  auto flows = std::make_shared<FlowTable>();
  auto echoes = std::make_shared<EchoSockets>(runtime.executor);
  auto dialer = std::make_shared<net::Dialer>(router);
  // Without a known limit the share is that of the usual soft limit.
  auto share = std::make_shared<UserShare>(
      UserShare::share_of(descriptors.value_or(1024)), [system] { return system->tunnel_socket_users(); },
      [system](FlowProto proto, const SocketAddress& client, const SocketAddress& destination) {
        return system->tunnel_socket_user(proto, client, destination);
      });
  auto [stop, stop_receiver] = rt::watch<bool>(false);

  std::vector<rt::Task<void>> tasks;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const asio::any_io_executor& packets = shards[i];
    auto gate = std::make_unique<Gate>(std::move(devices[i]), router);
    stack::Stack stack = stack::Stack::start(packets, std::move(gate), stack_config());
    tasks.push_back(rt::spawn(
        packets, accept_loop(std::move(stack), stop_receiver, flows,
                             [packets, dialer, flows, echoes, share](stack::Accepted item) {
                               dispatch_stream(packets, std::move(item), dialer, flows, echoes, share.get());
                             })));
  }
  BM_DEBUG(log_target, "the stack runs in {} shards", devices.size());
  tasks.push_back(rt::spawn(runtime.executor, reap_lost_flows(stop_receiver, std::move(links), flows)));
  BM_INFO(log_target, "engine started");
  co_return Engine(std::move(system), std::move(flows), std::move(*routes), saved_precedence, std::move(stop),
                   std::move(tasks), devices.size());
}

asio::awaitable<void> Engine::stop(Engine engine) {
  if (!engine.stop_) co_return;
  engine.undo_system_changes();
  engine.stop_->send(true);
  for (const rt::Task<void>& task : engine.tasks_) {
    // A task that was aborted or ended with an error has nothing to report here.
    (void)co_await task.join();
  }
  BM_INFO(log_target, "engine stopped");
}

Engine::Engine(std::shared_ptr<EngineSystem> system, std::shared_ptr<FlowTable> flows, InstalledRoutes routes,
               std::optional<std::uint32_t> saved_precedence, StopSender stop,
               std::vector<rt::Task<void>> tasks, std::size_t shards)
    : system_(std::move(system)),
      flows_(std::move(flows)),
      saved_precedence_(saved_precedence),
      stop_(std::move(stop)),
      tasks_(std::move(tasks)),
      captures_ipv6_(routes.captures_ipv6()),
      shards_(shards) {
  routes_.emplace(std::move(routes));
}

Engine::Engine(Engine&& other) noexcept
    : system_(std::move(other.system_)),
      flows_(std::move(other.flows_)),
      routes_(std::exchange(other.routes_, std::nullopt)),
      saved_precedence_(std::exchange(other.saved_precedence_, std::nullopt)),
      stop_(std::exchange(other.stop_, std::nullopt)),
      tasks_(std::move(other.tasks_)),
      captures_ipv6_(other.captures_ipv6_),
      shards_(other.shards_) {}

Engine::~Engine() {
  // In this order: the table, the system changes, then the stop channel (closing it ends both tasks, and the
  // packet loop aborts every flow); the tasks themselves are left to end on their own.
  flows_.reset();
  undo_system_changes();
  stop_.reset();
  tasks_.clear();
}

void Engine::undo_system_changes() {
  routes_.reset();
  if (const std::optional<std::uint32_t> saved = std::exchange(saved_precedence_, std::nullopt)) {
    system_->restore_prefix_policy(*saved);
  }
}

Result<void> Engine::keep_capture() {
  if (!routes_) return {};
  Result<std::vector<RouteSpec>> put_back = routes_->put_back_missing();
  if (!put_back) return fail(put_back.error());
  for (const RouteSpec& spec : *put_back)
    BM_WARN(log_target, "capture route {} was gone: put back", sys::to_string(spec));
  if (saved_precedence_) {
    if (Result<bool> kept = system_->keep_ipv4_preferred(); !kept) {
      BM_WARN(log_target, "couldn't make IPv4 preferred again: {}", kept.error().message());
    } else if (*kept) {
      BM_WARN(log_target, "the IPv4 preference was gone: put back");
    }
  }
  return {};
}

bool Engine::task_finished() const {
  for (const rt::Task<void>& task : tasks_) {
    if (task.is_finished()) return true;
  }
  return false;
}

}  // namespace brindlemoor::engine
