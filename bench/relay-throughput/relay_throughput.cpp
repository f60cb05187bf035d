// Relay throughput: one download over an unlimited uplink, straight through the kernel and through the
// engine (adapter, user-space stack, relay and pinned socket), in the same run; then 8 downloads at once (an
// eighth of the bytes each) both ways. The single downloads alternate, five of each, and the medians are
// compared: on a shared machine one transfer's rate can be far off the usual in either direction. Prints the
// single rates with the receiving client's own CPU use (it checks every byte at memory speed, so a client
// near 100% would be the limit, not the path), the combined 8-flow rates and, last, the ratios; then the CPU
// time the engine's threads spent per gigabyte of the single downloads, beside the direct client's.
//
//   bench_relay_throughput [bytes, default 500 MB]

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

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

// CPU time of this process's engine threads (named "bm-..."), in seconds.
double engine_cpu_seconds() {
  double total = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + task->d_name + "/stat");
    std::string line;
    std::getline(in, line);
    const std::size_t open = line.find('(');
    const std::size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (line.compare(open + 1, 3, "bm-") != 0) continue;
    // After the name: state, then fields 4 to 13, then utime and stime in clock ticks.
    std::istringstream fields(line.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;
    double user = 0, system = 0;
    fields >> user >> system;
    total += (user + system) / tick;
  }
  ::closedir(tasks);
  return total;
}

constexpr int parallel_flows = 8;

struct Download {
  double rate = 0;        // bytes per second; 0 when it failed
  double client_cpu = 0;  // the receiving thread's CPU time over the wall time
  double engine_cpu = 0;  // CPU seconds of the engine's threads during the download
  double client_seconds = 0;
};

Download download(et::EngineWorld& world, std::uint16_t port, std::uint64_t bytes) {
  const double engine_before = engine_cpu_seconds();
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
  return {static_cast<double>(bytes) / seconds, cpu / seconds, engine_cpu_seconds() - engine_before, cpu};
}

// `flows` downloads of `bytes` each at once: their combined rate, 0 when one failed.
double parallel_downloads(et::EngineWorld& world, std::uint16_t port, std::uint64_t bytes, int flows) {
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::future<Download>> running;
  for (int i = 0; i < flows; ++i) {
    running.push_back(std::async(std::launch::async, [&] { return download(world, port, bytes); }));
  }
  bool whole = true;
  for (auto& flow : running) whole = flow.get().rate > 0 && whole;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  return whole ? static_cast<double>(bytes) * flows / seconds : 0;
}

constexpr int rounds = 5;

// The download of median rate; a failed one (rate 0) sorts first.
Download median(std::vector<Download> downloads) {
  std::sort(downloads.begin(), downloads.end(),
            [](const Download& a, const Download& b) { return a.rate < b.rate; });
  return downloads[downloads.size() / 2];
}

std::string rates_of(const std::vector<Download>& downloads) {
  std::string text;
  for (const Download& d : downloads) {
    if (!text.empty()) text += " / ";
    text += std::to_string(static_cast<long long>(d.rate / 1e6));
  }
  return text;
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
  const bt::Server shared_source = servers.tcp_source(bt::server4, 0, bytes / parallel_flows);

  const double direct8 =
      parallel_downloads(world, shared_source.port(), bytes / parallel_flows, parallel_flows);
  std::vector<Download> directs;
  std::vector<Download> engines;
  for (int round = 0; round < rounds; ++round) {
    if (round > 0) world.stop();
    directs.push_back(download(world, source.port(), bytes));
    if (const auto error = world.start()) {
      std::fprintf(stderr, "the engine did not start: %s\n", error->c_str());
      return 1;
    }
    engines.push_back(download(world, source.port(), bytes));
  }
  const double engine8 =
      parallel_downloads(world, shared_source.port(), bytes / parallel_flows, parallel_flows);
  world.stop();
  const Download direct = median(directs);
  const Download engine = median(engines);

  std::printf("direct: %.1f MB/s (client CPU %.0f%%), median of %s\n", direct.rate / 1e6,
              direct.client_cpu * 100, rates_of(directs).c_str());
  std::printf("engine: %.1f MB/s (client CPU %.0f%%), median of %s\n", engine.rate / 1e6,
              engine.client_cpu * 100, rates_of(engines).c_str());
  std::printf("direct, %d flows: %.1f MB/s\n", parallel_flows, direct8 / 1e6);
  std::printf("engine, %d flows: %.1f MB/s\n", parallel_flows, engine8 / 1e6);
  std::printf("engine/direct throughput ratio: %.3f\n", direct.rate > 0 ? engine.rate / direct.rate : 0.0);
  std::printf("engine/direct 8-flow ratio: %.3f\n", direct8 > 0 ? engine8 / direct8 : 0.0);
  // CPU seconds per gigabyte over all the single downloads of each kind.
  const auto per_gb = [bytes](const std::vector<Download>& all, double Download::* field) {
    double seconds = 0;
    for (const Download& d : all) seconds += d.*field;
    return seconds / (static_cast<double>(bytes) * static_cast<double>(all.size()) / 1e9);
  };
  std::printf("engine CPU seconds per GB relayed: %.3f (direct client: %.3f, engine client: %.3f)\n",
              per_gb(engines, &Download::engine_cpu), per_gb(directs, &Download::client_seconds),
              per_gb(engines, &Download::client_seconds));
  const auto whole = [](const std::vector<Download>& all) {
    return std::all_of(all.begin(), all.end(), [](const Download& d) { return d.rate > 0; });
  };
  return whole(directs) && whole(engines) && direct8 > 0 && engine8 > 0 ? 0 : 1;
}
