// Latency: what the engine adds to a small exchange, measured against the same path with the engine off, in
// one run on one topology. Three exchanges, each timed by the client: a 64-byte request and its 64-byte
// answer over one open TCP connection, the same over UDP, and a new TCP connection up to the first byte the
// server sends on it. The rounds alternate between the direct path and the engine, and every sample of a
// path is pooled; the ratios compare the medians (p50), and each p99 is printed beside them for information.
// For each exchange the engine's own cost is printed too: the CPU time of its stack threads and the number of
// times they went to sleep (each a wake-up to come), per exchange. Those are what its changes move, and they
// hold still on a loaded machine where the times do not.
// Everything runs inside namespaces this program makes; nothing leaves the machine. Needs root.
//
//   bench_latency [samples per round and exchange, default 1000]

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine_netns/engine_world.h"
#include "support/clients.h"
#include "support/servers.h"
#include "udp_round_trips.h"

using namespace std::chrono_literals;
namespace bt = brindlemoor::testing;
namespace et = brindlemoor::engine::testing;
using brindlemoor::bench::Clock;
using brindlemoor::bench::message;
using brindlemoor::bench::micros_since;
using brindlemoor::bench::percentile;
using brindlemoor::bench::udp_round_trips;

namespace {

constexpr int rounds = 5;

// Sends all of `data`, then reads exactly `data.size()` bytes back; false when the connection failed.
bool exchange(int fd, std::span<std::uint8_t> data) {
  if (::send(fd, data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size())) return false;
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::recv(fd, data.data() + got, data.size() - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Every round trip of `samples` 64-byte requests over one TCP connection to the echo server, in µs; empty
// when a step failed.
std::vector<double> tcp_round_trips(std::uint16_t port, int samples) {
  auto fd = bt::tcp_connect(bt::server4, port, 3s);
  if (!fd) return {};
  const int on = 1;
  ::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::array<std::uint8_t, message> data{};
  // The first exchange also carries the flow's start; it is not a round trip of an open connection.
  if (!exchange(fd->get(), data)) return {};
  std::vector<double> times;
  for (int i = 0; i < samples; ++i) {
    const auto began = Clock::now();
    if (!exchange(fd->get(), data)) return {};
    times.push_back(micros_since(began));
  }
  return times;
}

// `samples` new connections to a server that sends one byte on each: the time from the connect call to that
// byte, in µs.
std::vector<double> connect_first_bytes(std::uint16_t port, int samples) {
  std::vector<double> times;
  for (int i = 0; i < samples; ++i) {
    const auto began = Clock::now();
    auto fd = bt::tcp_connect(bt::server4, port, 3s);
    if (!fd) return {};
    std::uint8_t byte = 0;
    if (::recv(fd->get(), &byte, 1, 0) != 1) return {};
    times.push_back(micros_since(began));
  }
  return times;
}

// What the engine's stack threads (named "bm-stack") have used so far: CPU time and voluntary switches (a
// thread that waits for its next packet or socket gives up its processor, and is woken again).
// The client's own thread is counted beside them: what the same exchange costs an application.
struct ShardUse {
  double cpu_us = 0;
  double sleeps = 0;
  double client_cpu_us = 0;

  ShardUse operator-(const ShardUse& earlier) const {
    return {cpu_us - earlier.cpu_us, sleeps - earlier.sleeps, client_cpu_us - earlier.client_cpu_us};
  }
  ShardUse& operator+=(const ShardUse& more) {
    cpu_us += more.cpu_us;
    sleeps += more.sleeps;
    client_cpu_us += more.client_cpu_us;
    return *this;
  }
};

ShardUse shard_use() {
  ShardUse use;
  timespec own{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &own);
  use.client_cpu_us = static_cast<double>(own.tv_sec) * 1e6 + static_cast<double>(own.tv_nsec) / 1e3;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return use;
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + task->d_name;
    std::string name;
    std::getline(std::ifstream(dir + "/comm"), name);
    if (name != "bm-stack") continue;
    // schedstat: nanoseconds on a processor first.
    double on_cpu_ns = 0;
    std::ifstream(dir + "/schedstat") >> on_cpu_ns;
    use.cpu_us += on_cpu_ns / 1000.0;
    std::ifstream status(dir + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) use.sleeps += std::atof(line.c_str() + 24);
    }
  }
  ::closedir(tasks);
  return use;
}

struct Samples {
  std::vector<double> tcp, udp, connect;
  // The engine's stack threads and the client over each kind of exchange.
  ShardUse tcp_use, udp_use, connect_use;
};

bool append(std::vector<double>& into, const std::vector<double>& round) {
  into.insert(into.end(), round.begin(), round.end());
  return !round.empty();
}

void print_ratio(const char* what, const std::vector<double>& engine, const std::vector<double>& direct) {
  const double e50 = percentile(engine, 0.5), d50 = percentile(direct, 0.5);
  const double e99 = percentile(engine, 0.99), d99 = percentile(direct, 0.99);
  std::printf("engine %s p50: %.1f us, direct %.1f us\n", what, e50, d50);
  std::printf("engine/direct %s ratio: %.3f\n", what, d50 > 0 ? e50 / d50 : 0.0);
  std::printf("engine/direct %s p99 ratio: %.3f (engine %.1f us, direct %.1f us)\n", what,
              d99 > 0 ? e99 / d99 : 0.0, e99, d99);
}

// The engine's stack threads per exchange, for information. The first exchange of each kind per round (not
// a sample) is counted in as well.
void print_use(const char* what, const Samples& engine, const Samples& direct, ShardUse Samples::* use,
               std::vector<double> Samples::* times) {
  const auto n = static_cast<double>((engine.*times).size());
  const auto d = static_cast<double>((direct.*times).size());
  if (n == 0 || d == 0) return;
  std::printf("engine stack threads per %s: %.1f us CPU, %.2f wake-ups; client %.1f us CPU, direct %.1f us\n",
              what, (engine.*use).cpu_us / n, (engine.*use).sleeps / n, (engine.*use).client_cpu_us / n,
              (direct.*use).client_cpu_us / d);
}

}  // namespace

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  if (const std::string missing = bt::missing_requirements(); !missing.empty()) {
    std::fprintf(stderr, "cannot run: %s\n", missing.c_str());
    return 2;
  }
  et::EngineWorld world({.tag = "blat", .uplinks = 1, .ipv6 = false});
  bt::ServerHost servers(world.topology.world());
  const bt::Server echo = servers.tcp_echo(bt::server4, 0);
  const bt::Server udp_echo = servers.udp_echo(bt::server4, 0);
  const bt::Server first_byte = servers.tcp_source(bt::server4, 0, 1);

  Samples direct;
  Samples engine;
  bool whole = true;
  const auto measure = [&](Samples& into) {
    world.topology.client().run([&] {
      ShardUse before = shard_use();
      const auto used_since = [&before](ShardUse& total) {
        const ShardUse now = shard_use();
        total += now - before;
        before = now;
      };
      whole = append(into.tcp, tcp_round_trips(echo.port(), samples)) && whole;
      used_since(into.tcp_use);
      whole = append(into.udp, udp_round_trips(udp_echo.port(), samples)) && whole;
      used_since(into.udp_use);
      whole = append(into.connect, connect_first_bytes(first_byte.port(), samples)) && whole;
      used_since(into.connect_use);
    });
  };
  for (int round = 0; round < rounds; ++round) {
    if (round > 0) world.stop();
    measure(direct);
    if (const auto error = world.start()) {
      std::fprintf(stderr, "the engine did not start: %s\n", error->c_str());
      return 1;
    }
    measure(engine);
  }
  world.stop();

  print_ratio("TCP round trip", engine.tcp, direct.tcp);
  print_use("TCP round trip", engine, direct, &Samples::tcp_use, &Samples::tcp);
  print_ratio("UDP round trip", engine.udp, direct.udp);
  print_use("UDP round trip", engine, direct, &Samples::udp_use, &Samples::udp);
  print_ratio("connect and first byte", engine.connect, direct.connect);
  print_use("connect and first byte", engine, direct, &Samples::connect_use, &Samples::connect);
  if (!whole) std::fprintf(stderr, "some exchange failed; its round's samples are missing\n");
  return whole ? 0 : 1;
}
