#pragma once
// One load cycle through a running engine, for the memory test and the soak benchmark: many held TCP
// connections that each carry an echo, a few downloads, a burst of DNS queries, then every connection closed
// at once. The servers run as a process of their own in the world namespace (brindlemoor_testhost), so the
// memory of this process is the engine's and the clients' only.

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine_netns/engine_world.h"
#include "support/clients.h"
#include "support/netns.h"
#include "support/patience.h"

namespace brindlemoor::engine::testing {

// Resident memory of this process in bytes.
inline std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  // Unreadable (no descriptor left, say), it would pass for an empty process.
  if (!(statm >> size >> resident)) throw std::runtime_error("cannot read /proc/self/statm");
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Bytes of the heap in use (allocated and not freed), over every arena: unlike the resident size, free memory
// that the allocator keeps does not count, so the two together tell a leak from fragmentation.
inline std::uint64_t heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

struct LoadShape {
  int held_connections = 2000;
  int downloads = 4;
  std::uint64_t download_bytes = 20'000'000;
  int dns_queries = 500;
};

inline constexpr std::uint16_t echo_port = 7;
inline constexpr std::uint16_t source_port = 19;

// The world's servers for load cycles: a TCP echo and a source on the test server, DNS on 8.8.8.8.
class LoadServers {
 public:
  LoadServers(const brindlemoor::testing::Topology& topology, std::uint64_t download_bytes) {
    const std::string server(brindlemoor::testing::server4);
    process_ = topology.world().spawn(
        {BM_TESTHOST_PATH, "--echo", server + ":" + std::to_string(echo_port), "--source",
         server + ":" + std::to_string(source_port) + ":" + std::to_string(download_bytes), "--dns",
         std::string(brindlemoor::testing::probe4_b) + ":53:192.0.2.1"});
    if (!process_->wait_for_output("ready", std::chrono::seconds(10)))
      throw std::runtime_error("the test host did not start: " + process_->output());
  }

 private:
  std::unique_ptr<brindlemoor::testing::Process> process_;
};

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return brindlemoor::testing::wait_for("the condition", done, limit).held;
}

struct CycleOutcome {
  int held = 0;                // connections that were open at the peak
  std::string stopped;         // why fewer were held than asked for
  int downloads_whole = 0;     // downloads that arrived complete
  int dns_answered = 0;        // queries that had their answer
  std::size_t flows_left = 0;  // flows still in the table some seconds after the mass close
};

// The clients of load cycles on two long-lived threads inside the client namespace (one for the downloads),
// so that no thread comes and goes with the load: its stack and allocator arena would count as the engine's.
class LoadClients {
 public:
  explicit LoadClients(EngineWorld& world)
      : world_(world), main_(world.topology.client()), downloads_(world.topology.client()) {}

  // One cycle against the started engine; `at_peak` runs while every connection is held.
  CycleOutcome run(const LoadShape& shape, const std::function<void()>& at_peak = {}) {
    namespace bt = brindlemoor::testing;
    using namespace std::chrono_literals;
    CycleOutcome outcome;

    auto downloads = std::async(std::launch::async, [&] {
      return downloads_.run([&] {
        int whole = 0;
        for (int i = 0; i < shape.downloads; ++i) {
          auto fd = bt::tcp_connect(bt::server4, source_port, bt::patient(3s));
          if (!fd) continue;
          const bt::Received r = bt::receive_pattern(fd->get(), bt::patient(30s));
          if (r.intact && r.error == 0 && r.bytes == shape.download_bytes) ++whole;
        }
        return whole;
      });
    });

    std::vector<bt::Fd> held = main_.run([&] {
      std::vector<bt::Fd> fds;
      fds.reserve(static_cast<std::size_t>(shape.held_connections));
      for (int i = 0; i < shape.held_connections; ++i) {
        auto fd = bt::tcp_connect(bt::server4, echo_port, bt::patient(3s));
        if (!fd) {
          outcome.stopped = "connection " + std::to_string(i + 1) + " failed: " + std::strerror(fd.error());
          break;
        }
        if (const std::string echo = bt::echo_round_trip(fd->get(), "load cycle", bt::patient(3s));
            echo != "load cycle") {
          outcome.stopped = "connection " + std::to_string(i + 1) + " echoed \"" + echo + "\"";
          break;
        }
        fds.push_back(std::move(*fd));
      }
      return fds;
    });
    outcome.held = static_cast<int>(held.size());

    outcome.dns_answered = main_.run([&] {
      int answered = 0;
      for (int i = 0; i < shape.dns_queries; ++i) {
        const auto answer =
            bt::udp_exchange(bt::probe4_b, 53, {bt::dns_query(static_cast<std::uint16_t>(i), "load.test", 1)},
                             bt::patient(2s));
        if (answer) ++answered;
      }
      return answered;
    });
    outcome.downloads_whole = downloads.get();
    if (at_peak) at_peak();

    held.clear();  // every held connection closes at once
    wait_until([&] { return world_.engine->flows()->len() == 0; }, 10s);
    outcome.flows_left = world_.engine->flows()->len();
    return outcome;
  }

 private:
  EngineWorld& world_;
  brindlemoor::testing::NetnsThread main_;
  brindlemoor::testing::NetnsThread downloads_;
};

}  // namespace brindlemoor::engine::testing
