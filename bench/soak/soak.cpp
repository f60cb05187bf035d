// Soak: several load cycles of mixed traffic through one running engine (held connections with an echo each,
// downloads, DNS queries, then every connection closed at once), measuring what stays behind. Prints per
// cycle the flows left after the mass close and the resident memory, then the two figures of the whole run.
//
//   bench_soak [cycles, default 3] [held connections per cycle, default 2000]

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "engine_netns/load_cycle.h"

namespace bt = brindlemoor::testing;
namespace et = brindlemoor::engine::testing;

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 3;
  et::LoadShape shape;
  if (argc > 2) shape.held_connections = std::atoi(argv[2]);
  if (const std::string missing = bt::missing_requirements(); !missing.empty()) {
    std::fprintf(stderr, "cannot run: %s\n", missing.c_str());
    return 2;
  }
  et::EngineWorld world({.tag = "bsoak", .uplinks = 2, .ipv6 = false});
  et::LoadServers servers(world.topology, shape.download_bytes);
  if (const auto error = world.start()) {
    std::fprintf(stderr, "the engine did not start: %s\n", error->c_str());
    return 1;
  }
  // Fresh: the engine running, before any flow.
  et::LoadClients clients(world);
  const std::uint64_t fresh = et::resident_bytes();
  const std::uint64_t fresh_heap = et::heap_in_use();
  std::printf("fresh: %llu bytes resident, %llu bytes of heap in use\n",
              static_cast<unsigned long long>(fresh), static_cast<unsigned long long>(fresh_heap));

  std::size_t flows_left = 0;
  bool complete = true;
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    std::uint64_t peak = 0;
    const et::CycleOutcome outcome = clients.run(shape, [&] { peak = et::resident_bytes(); });
    flows_left = std::max(flows_left, outcome.flows_left);
    // Memory is measured after a quiet spell as long as three of the engine's housekeeping looks: it gives
    // the memory back at the first look after the closing settled.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    complete = complete && outcome.held == shape.held_connections &&
               outcome.downloads_whole == shape.downloads && outcome.dns_answered == shape.dns_queries;
    std::printf(
        "cycle %d: %d held, %d/%d downloads whole, %d/%d DNS answers, peak %llu bytes resident (%.1f KB per "
        "held flow), %zu flows left, %llu bytes resident and %llu bytes of heap in use after\n",
        cycle, outcome.held, outcome.downloads_whole, shape.downloads, outcome.dns_answered,
        shape.dns_queries, static_cast<unsigned long long>(peak),
        outcome.held > 0 ? (static_cast<double>(peak) - static_cast<double>(fresh)) / outcome.held / 1000
                         : 0.0,
        outcome.flows_left, static_cast<unsigned long long>(et::resident_bytes()),
        static_cast<unsigned long long>(et::heap_in_use()));
  }
  const long long above = static_cast<long long>(et::resident_bytes()) - static_cast<long long>(fresh);
  world.stop();

  std::printf("engine memory after load cycles: %lld bytes above fresh\n", above);
  std::printf("engine flows left after mass close: %zu\n", flows_left);
  return complete ? 0 : 1;
}
