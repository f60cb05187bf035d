// Engine flows: what a new connection and an idle flow cost through the engine. First the resident memory
// of this process per idle TCP flow (up to 10 000 connections held open, each having carried an echo), per
// idle UDP flow (one datagram answered each, the flow left to its idle time-out), and what the TCP flows
// still hold once they all closed at once; then new TCP connections per second
// (connect, a one-byte echo, close, from 8 client threads). The servers run as a process of their own in the
// world namespace, so the memory measured is the engine's and the clients'. Everything runs inside namespaces
// this program makes; nothing leaves the machine. Needs root.
//
//   engine-flows [seconds of connecting, default 3]

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/udp.h"
#include "engine_netns/load_cycle.h"
#include "support/clients.h"

using namespace std::chrono_literals;
namespace bt = brindlemoor::testing;
namespace et = brindlemoor::engine::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint16_t echo_port = 7;
constexpr std::uint16_t udp_echo_port = 9;
constexpr int most_idle_tcp_flows = 10000;
// Below the engine's bound on UDP flows, so that none is ended to make room.
constexpr int idle_udp_flows = static_cast<int>(brindlemoor::engine::max_udp_flows) - 24;
// Descriptors left for everything but the held connections: the idle UDP flows' outbound sockets, and room
// for the engine, the clients of the moment and the figures read from /proc (a read that finds no descriptor
// left would give 0 and make every figure after it wrong).
constexpr rlim_t descriptors_spare = idle_udp_flows + 512;
// Each connecting thread waits out its connection's whole life, so a few threads measure one connection's
// latency rather than what the engine can take; a page load in a browser keeps about this many connecting.
constexpr int connecting_threads = 8;

// Memory settles after a quiet spell as long as two of the engine's housekeeping ticks.
std::uint64_t settled_resident_bytes() {
  std::this_thread::sleep_for(2s);
  return et::resident_bytes();
}

// Sites the connections go to, as a browser's do: many addresses, so that no address pair runs short of
// ports while closed connections wait out their time.
constexpr int sites = 64;
std::string site(int i) {
  return "203.0.113." + std::to_string(100 + i % sites);
}

// One connection's whole life through the engine: connect, a one-byte echo, close and wait for the far end's
// close. False when any step failed.
bool one_connection(int i) {
  auto fd = bt::tcp_connect(site(i), echo_port, 3s);
  if (!fd) return false;
  if (bt::echo_round_trip(fd->get(), "x", 3s) != "x") return false;
  ::shutdown(fd->get(), SHUT_WR);
  char c;
  while (::recv(fd->get(), &c, 1, 0) > 0) {
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::duration<double> connecting(argc > 1 ? std::atof(argv[1]) : 3.0);
  if (const std::string missing = bt::missing_requirements(); !missing.empty()) {
    std::fprintf(stderr, "cannot run: %s\n", missing.c_str());
    return 2;
  }
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 65536);
  ::setrlimit(RLIMIT_NOFILE, &limit);
  // A held connection's client end is in this process too, beside the engine's outbound socket: two
  // descriptors a flow.
  const int idle_tcp_flows =
      static_cast<int>(std::min<rlim_t>(most_idle_tcp_flows, (limit.rlim_cur - descriptors_spare) / 2));

  try {
    et::EngineWorld world({.tag = "bflw", .uplinks = 1, .ipv6 = false});
    // Connections closed by the client wait out their time; give them every port.
    world.topology.client().set_sysctl("net/ipv4/ip_local_port_range", "1024 65535");
    const std::string server(bt::server4);
    for (int i = 0; i < sites; ++i)
      world.topology.world().ip({"address", "add", site(i) + "/32", "dev", "lo"});
    const std::unique_ptr<bt::Process> servers =
        world.topology.world().spawn({BM_TESTHOST_PATH, "--echo", "0.0.0.0:" + std::to_string(echo_port),
                                      "--udp-echo", server + ":" + std::to_string(udp_echo_port)});
    if (!servers->wait_for_output("ready", 10s)) {
      std::fprintf(stderr, "the test host did not start: %s\n", servers->output().c_str());
      return 1;
    }
    if (const auto error = world.start()) {
      std::fprintf(stderr, "the engine did not start: %s\n", error->c_str());
      return 1;
    }
    // Client threads live as long as the run, so that no thread's stack or arena counts as a flow's.
    bt::NetnsThread client(world.topology.client());
    std::vector<std::unique_ptr<bt::NetnsThread>> connectors;
    for (int i = 0; i < connecting_threads; ++i)
      connectors.push_back(std::make_unique<bt::NetnsThread>(world.topology.client()));
    auto& flows = *world.engine->flows();

    // A few connections first, so that what each shard sets up on its first flow (buffers, caches, its
    // allocator's arena) is not counted as the idle flows' memory.
    client.run([] {
      for (int i = 0; i < 64; ++i) one_connection(i);
    });
    const std::uint64_t fresh = settled_resident_bytes();
    const std::uint64_t fresh_heap = et::heap_in_use();
    std::vector<bt::Fd> held = client.run([idle_tcp_flows] {
      std::vector<bt::Fd> fds;
      fds.reserve(idle_tcp_flows);
      for (int i = 0; i < idle_tcp_flows; ++i) {
        auto fd = bt::tcp_connect(bt::server4, echo_port, 3s);
        if (!fd || bt::echo_round_trip(fd->get(), "idle", 3s) != "idle") break;
        fds.push_back(std::move(*fd));
      }
      return fds;
    });
    if (held.size() != static_cast<std::size_t>(idle_tcp_flows)) {
      std::fprintf(stderr, "only %zu of %d idle TCP flows opened\n", held.size(), idle_tcp_flows);
      return 1;
    }
    const std::uint64_t with_tcp = settled_resident_bytes();
    const std::uint64_t with_tcp_heap = et::heap_in_use();

    const int answered = client.run([] {
      int n = 0;
      for (int i = 0; i < idle_udp_flows; ++i) {
        if (bt::udp_exchange(bt::server4, udp_echo_port, {{'i', 'd', 'l', 'e'}}, 2s)) ++n;
      }
      return n;
    });
    const std::size_t open_flows = flows.len();
    const std::uint64_t with_udp = settled_resident_bytes();
    const std::uint64_t with_udp_heap = et::heap_in_use();
    // Datagrams lost beside many held TCP flows leave fewer UDP flows; the figures count those open.
    if (answered != idle_udp_flows)
      std::fprintf(stderr, "only %d of %d idle UDP flows answered\n", answered, idle_udp_flows);
    const double udp_flows = static_cast<double>(open_flows) - idle_tcp_flows;
    if (udp_flows < 1) return 1;
    std::printf("flows open: %zu (%d TCP, %.0f UDP)\n", open_flows, idle_tcp_flows, udp_flows);
    std::printf("heap in use per idle TCP flow: %.0f bytes, per idle UDP flow: %.0f bytes\n",
                (static_cast<double>(with_tcp_heap) - static_cast<double>(fresh_heap)) / idle_tcp_flows,
                (static_cast<double>(with_udp_heap) - static_cast<double>(with_tcp_heap)) / udp_flows);
    // The TCP flows close all at once; the engine hands their memory back a look or two after the closing
    // settled. What stays is counted above the fresh engine and the UDP flows still open.
    held.clear();
    et::wait_until([&] { return static_cast<double>(flows.len()) <= udp_flows; }, 20s);
    std::this_thread::sleep_for(2s);
    const double tcp_left = static_cast<double>(settled_resident_bytes()) - static_cast<double>(fresh) -
                            (static_cast<double>(with_udp) - static_cast<double>(with_tcp));
    const double tcp_heap_left = static_cast<double>(et::heap_in_use()) - static_cast<double>(fresh_heap) -
                                 (static_cast<double>(with_udp_heap) - static_cast<double>(with_tcp_heap));
    std::printf("heap in use above fresh after the TCP flows closed: %.0f bytes\n", tcp_heap_left);

    std::atomic<std::uint64_t> made{0};
    std::atomic<std::uint64_t> failed{0};
    const auto began = Clock::now();
    {
      std::vector<std::thread> threads;
      for (auto& connector : connectors) {
        threads.emplace_back([&, thread = connector.get()] {
          thread->run([&] {
            for (int i = 0; Clock::now() - began < connecting; ++i) {
              if (!one_connection(i)) {
                ++failed;
                return;
              }
              ++made;
            }
          });
        });
      }
      for (auto& t : threads) t.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    world.stop();

    if (failed > 0)
      std::fprintf(stderr, "%llu connecting threads stopped at a failed connection\n",
                   static_cast<unsigned long long>(failed.load()));
    std::printf("engine connections per second: %.0f\n", static_cast<double>(made) / seconds);
    std::printf("engine resident bytes per open TCP flow: %.0f\n",
                (static_cast<double>(with_tcp) - static_cast<double>(fresh)) / idle_tcp_flows);
    std::printf("engine resident bytes above fresh after %d TCP flows closed: %.0f\n", idle_tcp_flows,
                tcp_left);
    std::printf("engine memory per idle UDP flow: %.0f bytes\n",
                (static_cast<double>(with_udp) - static_cast<double>(with_tcp)) / udp_flows);
    return failed > 0 ? 1 : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "engine-flows: %s\n", e.what());
    return 1;
  }
}
