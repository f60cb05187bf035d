// Relay throughput: one download over an unlimited uplink, first straight through the kernel, then through
// the engine (adapter, user-space stack, relay and pinned socket), in the same run. Prints both rates with
// the receiving client's own CPU use (it checks every byte at memory speed, so a client near 100% would be
// the limit, not the path) and, last, their ratio.
//
//   bench_relay_throughput [bytes, default 500 MB]

#include <time.h>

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

// CPU time of the calling thread, in seconds.
double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Download {
  double rate = 0;        // bytes per second; 0 when it failed
  double client_cpu = 0;  // the receiving thread's CPU time over the wall time
};

Download download(et::EngineWorld& world, std::uint16_t port, std::uint64_t bytes) {
  const auto began = std::chrono::steady_clock::now();
  double cpu = 0;
  const bt::Received r = world.topology.client().run([&] {
    const double cpu_before = thread_cpu_seconds();
    auto fd = bt::tcp_connect(bt::server4, port, 5s);
    if (!fd) return bt::Received{0, false, fd.error()};
    bt::Received received = bt::receive_pattern(fd->get(), 300s);
    cpu = thread_cpu_seconds() - cpu_before;
    return received;
  });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  if (!r.intact || r.error != 0 || r.bytes != bytes) {
    std::fprintf(stderr, "download broke off after %llu bytes (error %d, %s)\n",
                 static_cast<unsigned long long>(r.bytes), r.error, r.intact ? "intact" : "corrupted");
    return {};
  }
  return {static_cast<double>(bytes) / seconds, cpu / seconds};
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
  const bt::Server source = servers.tcp_source(bt::server4, 0, bytes);

  const Download direct = download(world, source.port(), bytes);
  if (const auto error = world.start()) {
    std::fprintf(stderr, "the engine did not start: %s\n", error->c_str());
    return 1;
  }
  const Download engine = download(world, source.port(), bytes);
  world.stop();

  std::printf("direct: %.1f MB/s (client CPU %.0f%%)\n", direct.rate / 1e6, direct.client_cpu * 100);
  std::printf("engine: %.1f MB/s (client CPU %.0f%%)\n", engine.rate / 1e6, engine.client_cpu * 100);
  std::printf("engine/direct throughput ratio: %.3f\n", direct.rate > 0 ? engine.rate / direct.rate : 0.0);
  return direct.rate > 0 && engine.rate > 0 ? 0 : 1;
}
