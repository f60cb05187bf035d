#pragma once
// A running engine inside a test's client namespace: the topology's uplinks as links, the engine's runtime
// with every thread inside the namespace, and every file the capture writes outside the namespace kept in a
// folder of the test's own. Shared by the engine's namespace tests and its benchmarks.

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "engine/engine.h"
#include "net/links.h"
#include "net/router.h"
#include "rt/blocking.h"
#include "rt/runtime.h"
#include "support/netns.h"
#include "support/patience.h"

namespace brindlemoor::engine::testing {

using brindlemoor::testing::Topology;
using brindlemoor::testing::TopologyOptions;

inline std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The network namespace of the calling thread, as the inode of its handle.
inline ino_t current_netns() {
  struct stat st{};
  if (::stat("/proc/thread-self/ns/net", &st) != 0) return 0;
  return st.st_ino;
}
// The namespace the test process started in (its main thread never enters another one).
inline ino_t machine_netns() {
  struct stat st{};
  if (::stat("/proc/self/ns/net", &st) != 0) return 0;
  return st.st_ino;
}

// The glibc table the engine's preference is made in, as a test's own file.
inline constexpr std::string_view original_gai_conf = "# the machine's own table\nprecedence ::1/128 50\n";

class EngineWorld {
 public:
  // The engine's stack runs in up to `stack_threads` shards (one per single-threaded context).
  explicit EngineWorld(TopologyOptions options,
                       unsigned stack_threads = rt::Runtime::default_single_threaded())
      : topology(std::move(options)) {
    dir_ = std::filesystem::temp_directory_path() /
           ("bm-engine-world-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    paths.state_record = dir_ / "run" / "capture-state.json";
    paths.gai_conf = dir_ / "gai.conf";
    paths.resolvectl = dir_ / "no-resolvectl";  // never the host's resolver
    std::ofstream(paths.gai_conf, std::ios::binary) << original_gai_conf;
    topology.client().set_sysctl("net/ipv4/conf/all/rp_filter", "1");

    // Every thread of the runtime starts inside the client namespace, so the adapter (made on a blocking
    // thread) and every socket belong there.
    runtime =
        topology.client().run([stack_threads] { return std::make_unique<rt::Runtime>(4, 4, stack_threads); });
    check_runtime_is_inside();
    links = std::make_shared<net::LinkRegistry>();
    router = std::make_shared<net::Router>(links, net::RouterSettings{});
    refresh_until_present(static_cast<std::size_t>(topology.uplink_count()));
  }
  ~EngineWorld() {
    engine.reset();
    runtime.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  EngineWorld(const EngineWorld&) = delete;
  EngineWorld& operator=(const EngineWorld&) = delete;

  // Discovers the uplinks (a new veth is operationally up a moment after it is made).
  void refresh_until_present(std::size_t count) {
    std::size_t present = 0;
    const brindlemoor::testing::Waited waited = brindlemoor::testing::wait_for(
        fmt::format("{} uplinks to come up", count),
        [&] {
          topology.client().run([&] { net::refresh_links(*links); });
          return (present = net::present_links(*links).size()) >= count;
        },
        std::chrono::seconds(10), [&] { return fmt::format("{} present", present); });
    if (!waited) throw std::runtime_error(waited.report);
  }

  // Starts the engine inside the client namespace; the error text when it fails.
  std::optional<std::string> start(std::vector<asio::ip::address> dns = {}) {
    check_runtime_is_inside();
    auto made = [this, dns = std::move(dns)]() mutable -> asio::awaitable<std::optional<Result<Engine>>> {
      Result<std::shared_ptr<EngineSystem>> system = system_engine(runtime->executor(), paths);
      if (!system) co_return Result<Engine>(fail(system.error()));
      co_return co_await Engine::start(
          std::move(dns), links, router, std::move(*system),
          {runtime->executor(), runtime->blocking_pool(), runtime->single_threaded_executors()});
    };
    // The system's configuration is opened on a runtime thread, which is inside the namespace.
    std::optional<Result<Engine>> started = rt::block_on(*runtime, made());
    if (!*started) return started->error().message();
    engine.emplace(std::move(**started));
    return std::nullopt;
  }
  void stop() {
    if (!engine) return;
    Engine taken = std::move(*engine);
    engine.reset();
    rt::block_on(*runtime, Engine::stop(std::move(taken)));
  }

  // `ip args...` in the client namespace.
  std::string ip(std::vector<std::string> args) const {
    args.insert(args.begin(), "ip");
    return topology.client().exec(args).output;
  }
  bool capture_routes_present() const {
    return ip({"-4", "route", "show", "dev", "Brindlemoor"}).find("0.0.0.0/1") != std::string::npos;
  }
  std::string rp_filter() const {
    return topology.client().run([] { return read_text("/proc/sys/net/ipv4/conf/all/rp_filter"); });
  }
  std::string gai_conf() const { return read_text(paths.gai_conf); }

  Topology topology;
  sys::SystemPaths paths;
  std::unique_ptr<rt::Runtime> runtime;
  std::shared_ptr<net::LinkRegistry> links;
  std::shared_ptr<net::Router> router;
  std::optional<Engine> engine;

 private:
  // The engine must never run in the machine's own namespace: refuse to go on when a runtime thread is there.
  void check_runtime_is_inside() {
    const ino_t machine = machine_netns();
    const ino_t worker =
        rt::block_on(*runtime, []() -> asio::awaitable<ino_t> { co_return current_netns(); }());
    const ino_t blocking =
        rt::block_on(*runtime, rt::spawn_blocking(runtime->blocking_pool(), current_netns));
    if (machine == 0 || worker == 0 || worker == machine || blocking == machine) {
      std::abort();
    }
    for (const asio::any_io_executor& executor : runtime->single_threaded_executors()) {
      const ino_t single = rt::block_on(*runtime, [](asio::any_io_executor on) -> asio::awaitable<ino_t> {
        co_return co_await asio::co_spawn(
            asio::make_strand(on), []() -> asio::awaitable<ino_t> { co_return current_netns(); },
            asio::use_awaitable);
      }(executor));
      if (single == 0 || single == machine) std::abort();
    }
  }

  static inline int counter_ = 0;
  std::filesystem::path dir_;
};

}  // namespace brindlemoor::engine::testing
