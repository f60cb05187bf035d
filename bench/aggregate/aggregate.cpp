// Aggregation over two links: both uplinks of a test topology are limited with tc tbf to the same rate, and 8
// downloads run at once through the engine. Prints the bytes each link carried and, last, the download rate
// through the engine over the sum of the two limits.
//
//   bench_aggregate [rate in Mbit/s per link, default 40] [bytes per download, default 8 MB]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine_netns/engine_world.h"
#include "support/clients.h"
#include "support/servers.h"

using namespace std::chrono_literals;
namespace bt = brindlemoor::testing;
namespace et = brindlemoor::engine::testing;

int main(int argc, char** argv) {
  const std::uint64_t mbit = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 40;
  const std::uint64_t bytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 8'000'000;
  constexpr int downloads = 8;
  if (const std::string missing = bt::missing_requirements(); !missing.empty()) {
    std::fprintf(stderr, "cannot run: %s\n", missing.c_str());
    return 2;
  }

  et::EngineWorld world({.tag = "bagg", .uplinks = 2, .ipv6 = false});
  const std::uint64_t limit_bps = mbit * 1'000'000;
  world.topology.set_rate(1, limit_bps);
  world.topology.set_rate(2, limit_bps);
  bt::ServerHost servers(world.topology.world());
  const bt::Server source = servers.tcp_source(bt::server4, 0, bytes);
  if (const auto error = world.start()) {
    std::fprintf(stderr, "the engine did not start: %s\n", error->c_str());
    return 1;
  }

  std::vector<std::thread> clients;
  std::vector<bt::Received> received(downloads);
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < downloads; ++i) {
    clients.emplace_back([&, i] {
      received[i] = world.topology.client().run([&] {
        auto fd = bt::tcp_connect(bt::server4, source.port(), 5s);
        if (!fd) return bt::Received{0, false, fd.error()};
        return bt::receive_pattern(fd->get(), 120s);
      });
    });
  }
  for (auto& c : clients) c.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  std::uint64_t total = 0;
  bool intact = true;
  for (const auto& r : received) {
    total += r.bytes;
    intact = intact && r.intact && r.error == 0 && r.bytes == bytes;
  }
  for (int k = 1; k <= 2; ++k) {
    const auto link = brindlemoor::net::find_link(*world.links, world.topology.uplink(k).name);
    std::printf("%s: %llu bytes\n", world.topology.uplink(k).name.c_str(),
                static_cast<unsigned long long>(link ? link->rx_bytes.load() : 0));
  }
  world.stop();
  const double rate = static_cast<double>(total) * 8 / seconds;
  std::printf("downloads: %d x %llu bytes%s in %.2f s: %.1f Mbit/s over limits of 2 x %llu Mbit/s\n",
              downloads, static_cast<unsigned long long>(bytes), intact ? "" : " (INCOMPLETE)", seconds,
              rate / 1e6, static_cast<unsigned long long>(mbit));
  std::printf("aggregate/sum-of-links ratio: %.3f\n", rate / (2.0 * static_cast<double>(limit_bps)));
  return intact ? 0 : 1;
}
