// Relay throughput: one download over an unlimited uplink, first straight through the kernel, then through
// the engine (adapter, user-space stack, relay and pinned socket), in the same run. Prints both rates and,
// last, their ratio.
//
//   bench_relay_throughput [bytes, default 500 MB]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine_netns/engine_world.h"
#include "support/clients.h"
#include "support/servers.h"

using namespace std::chrono_literals;
namespace bt = brindlemoor::testing;
namespace et = brindlemoor::engine::testing;

namespace {

// Bytes per second of one download from `port`, or 0 when it failed.
double download(et::EngineWorld& world, std::uint16_t port, std::uint64_t bytes) {
  const auto began = std::chrono::steady_clock::now();
  const bt::Received r = world.topology.client().run([&] {
    auto fd = bt::tcp_connect(bt::kServer4, port, 5s);
    if (!fd) return bt::Received{0, false, fd.error()};
    return bt::receive_pattern(fd->get(), 300s);
  });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  if (!r.intact || r.error != 0 || r.bytes != bytes) {
    std::fprintf(stderr, "download broke off after %llu bytes (error %d)\n",
                 static_cast<unsigned long long>(r.bytes), r.error);
    return 0;
  }
  return static_cast<double>(bytes) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t bytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 500'000'000;
  if (const std::string missing = bt::missing_requirements(); !missing.empty()) {
    std::fprintf(stderr, "cannot run: %s\n", missing.c_str());
    return 2;
  }
  et::EngineWorld world({.tag = "brel", .uplinks = 1, .ipv6 = false});
  bt::ServerHost servers(world.topology.world());
  const bt::Server source = servers.tcp_source(bt::kServer4, 0, bytes);

  const double direct = download(world, source.port(), bytes);
  if (const auto error = world.start()) {
    std::fprintf(stderr, "the engine did not start: %s\n", error->c_str());
    return 1;
  }
  const double engine = download(world, source.port(), bytes);
  world.stop();

  std::printf("direct: %.1f MB/s\n", direct / 1e6);
  std::printf("engine: %.1f MB/s\n", engine / 1e6);
  std::printf("engine/direct throughput ratio: %.3f\n", direct > 0 ? engine / direct : 0.0);
  return direct > 0 && engine > 0 ? 0 : 1;
}
