// Latency floor: the shortest UDP round trip that any relay through a TUN device can give on this machine,
// beside the direct path, so that the engine's own figure (bench_latency) can be read against what is
// reachable at all. The relay here has no stack and no bookkeeping, and serves one flow: it reads each
// IPv4/UDP packet the client sends into its TUN device, sends the payload through a UDP socket pinned to the
// uplink and connected to the server, and writes each answer back into the device as an IPv4/UDP packet with
// the addresses swapped. What it costs over the direct path is the device, the second socket and the relay's
// wake-ups: the least that any relay through the adapter pays. Two shapes, neither of them polling:
//   - two threads making blocking calls, one per direction: the fewest system calls and wake-ups possible;
//   - one thread waiting on an epoll set (level-triggered, both descriptors registered once), the shape of an
//     engine that serves many descriptors from one thread.
// and, to tell what the wake-ups cost from what the rest costs, the first shape once more with the client and
// both relay threads held on the client's CPU, so that each wake-up is a switch on that CPU rather than a
// call to another one (an engine can't arrange that for every application; it bounds what placement gains).
// The client makes bench_latency's 64-byte UDP request/response. The rounds alternate between the direct
// path and each relay, every sample of a path is pooled, and the ratios compare the medians (p50), each p99
// printed beside them. For each relay, the CPU time of its threads and the number of times they went to
// sleep (each a wake-up to come) per round trip, with the client's own CPU time beside the direct path's.
// Last, what this machine charges for the pieces a relay adds, measured in the same rounds: a bare system
// call, and a ping-pong of two threads that wake each other, across CPUs and on one. The load average is
// printed at start and end: on a shared machine the times move with it. Everything runs inside namespaces
// this program makes; nothing leaves the machine. Needs root.
//
//   bench_latency_floor [samples per round and path, default 1000]

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "stack/packet.h"
#include "support/clients.h"
#include "support/netns.h"
#include "support/servers.h"
#include "udp_round_trips.h"

namespace bt = brindlemoor::testing;
namespace stack = brindlemoor::stack;
using brindlemoor::bench::Clock;
using brindlemoor::bench::micros_since;
using brindlemoor::bench::percentile;
using brindlemoor::bench::udp_round_trips;

namespace {

constexpr int rounds = 5;
constexpr const char* tun_name = "bmfloor";
constexpr std::size_t ip_header = 20;
constexpr std::size_t udp_header = 8;
constexpr std::size_t headers = ip_header + udp_header;
constexpr std::size_t max_packet = 65535;
constexpr std::uint8_t udp_protocol = 17;

// --- IPv4/UDP packets ------------------------------------------------------------------------------------

std::uint16_t read16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>((at[0] << 8) | at[1]);
}
void write16(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}

// The client's end of the one flow the relay serves: address and port as they stand in the packet. Eight
// bytes, so that one thread hands it to another in a single atomic word.
struct ClientEnd {
  std::array<std::uint8_t, 4> address{};
  std::array<std::uint8_t, 2> port{};
  std::array<std::uint8_t, 2> unused{};
};

// The UDP payload of an unfragmented IPv4/UDP packet addressed to `server`, and the client's end; nothing
// for any other packet.
std::optional<std::span<const std::uint8_t>> request_payload(std::span<const std::uint8_t> packet,
                                                             const sockaddr_in& server, ClientEnd& client) {
  if (packet.size() < headers || (packet[0] >> 4) != 4 || packet[9] != udp_protocol) return std::nullopt;
  const std::size_t ihl = static_cast<std::size_t>(packet[0] & 0xFU) * 4;
  const std::size_t total = read16(&packet[2]);
  const bool fragment = (read16(&packet[6]) & 0x3FFF) != 0;  // more fragments, or an offset
  if (ihl < ip_header || total > packet.size() || ihl + udp_header > total || fragment) return std::nullopt;
  const std::uint8_t* udp = &packet[ihl];
  const std::size_t udp_length = read16(udp + 4);
  if (udp_length < udp_header || ihl + udp_length > total) return std::nullopt;
  if (std::memcmp(&packet[16], &server.sin_addr, 4) != 0 || std::memcmp(udp + 2, &server.sin_port, 2) != 0)
    return std::nullopt;
  std::memcpy(client.address.data(), &packet[12], 4);
  std::memcpy(client.port.data(), udp, 2);
  return packet.subspan(ihl + udp_header, udp_length - udp_header);
}

// Fills the headers in front of the `payload_size` bytes at packet[headers]: an IPv4/UDP packet from `server`
// to `client`, both checksums complete. The packet's length.
std::size_t answer_packet(std::span<std::uint8_t> packet, std::size_t payload_size, const sockaddr_in& server,
                          const ClientEnd& client) {
  const std::size_t total = headers + payload_size;
  std::uint8_t* ip = packet.data();
  std::uint8_t* udp = ip + ip_header;
  std::memset(ip, 0, headers);
  ip[0] = 0x45;
  write16(ip + 2, static_cast<std::uint32_t>(total));
  write16(ip + 6, 0x4000);  // don't fragment
  ip[8] = 64;
  ip[9] = udp_protocol;
  std::memcpy(ip + 12, &server.sin_addr, 4);
  std::memcpy(ip + 16, client.address.data(), 4);
  write16(ip + 10, stack::internet_checksum({ip, ip_header}));
  std::memcpy(udp, &server.sin_port, 2);
  std::memcpy(udp + 2, client.port.data(), 2);
  write16(udp + 4, static_cast<std::uint32_t>(udp_header + payload_size));
  // The pseudo-header: both addresses, the protocol and the UDP length.
  const std::uint32_t sum = stack::checksum_add(0, {ip + 12, 8}) + udp_protocol + udp_header + payload_size;
  const std::uint16_t checksum =
      stack::checksum_finish(stack::checksum_add(sum, {udp, udp_header + payload_size}));
  write16(udp + 6, checksum == 0 ? 0xFFFF : checksum);
  return total;
}

// --- The relay -------------------------------------------------------------------------------------------

// A TUN device of the relay's own in the calling thread's namespace (layer 3, no packet information prefix,
// no offloads), up, with the route to the server pointing into it. Closing the descriptor removes the device
// and its route.
bt::Fd open_tun(const bt::Netns& client, const bt::Uplink& uplink) {
  bt::Fd tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, tun_name, IFNAMSIZ - 1);
  if (!tun || ::ioctl(tun.get(), TUNSETIFF, &request) != 0)
    throw bt::NetnsError("cannot make the TUN device");
  // Only the client's packets are to wake the relay.
  client.set_sysctl(std::string("net/ipv6/conf/") + tun_name + "/disable_ipv6", "1");
  client.ip({"link", "set", tun_name, "up"});
  client.ip({"route", "add", std::string(bt::server4) + "/32", "dev", tun_name, "src", uplink.ipv4});
  return tun;
}

// A UDP socket pinned to the uplink's device (so that its packets never come back into the TUN device)
// and connected to the server.
bt::Fd open_uplink_socket(const bt::Uplink& uplink, const sockaddr_in& server) {
  bt::Fd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket ||
      ::setsockopt(socket.get(), SOL_SOCKET, SO_BINDTODEVICE, uplink.name.c_str(),
                   static_cast<socklen_t>(uplink.name.size())) != 0 ||
      ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0)
    throw bt::NetnsError("cannot open the relay's uplink socket");
  return socket;
}

// The two halves of the relay's work, one packet each. The client's end is learnt from each request and read
// back for each answer: one flow, whose requests and answers may be handled on different threads.
class RelayPath {
 public:
  RelayPath(bt::Fd tun, bt::Fd socket, const sockaddr_in& server)
      : tun_(std::move(tun)), socket_(std::move(socket)), server_(server) {}

  // Reads one packet from the TUN device and sends its payload on. False when the device failed.
  bool forward_request() {
    const ssize_t n = ::read(tun_.get(), request_.data(), request_.size());
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    ClientEnd client;
    const auto payload = request_payload({request_.data(), static_cast<std::size_t>(n)}, server_, client);
    if (!payload) return true;
    client_.store(client, std::memory_order_release);
    (void)::send(socket_.get(), payload->data(), payload->size(), 0);
    return true;
  }
  // Receives one answer and writes it into the TUN device. False when the socket failed or was shut down.
  bool forward_answer() {
    const ssize_t n = ::recv(socket_.get(), answer_.data() + headers, answer_.size() - headers, 0);
    if (n < 0) return errno == EAGAIN || errno == EINTR || errno == ECONNREFUSED;
    if (n == 0) return false;  // shut down (the echo never sends an empty datagram)
    const std::size_t length =
        answer_packet(answer_, static_cast<std::size_t>(n), server_, client_.load(std::memory_order_acquire));
    (void)::write(tun_.get(), answer_.data(), length);
    return true;
  }

  int tun() const { return tun_.get(); }
  int socket() const { return socket_.get(); }

 private:
  bt::Fd tun_;
  bt::Fd socket_;
  sockaddr_in server_;
  std::atomic<ClientEnd> client_{};
  static_assert(std::atomic<ClientEnd>::is_always_lock_free);
  std::array<std::uint8_t, max_packet> request_{};
  std::array<std::uint8_t, max_packet> answer_{};
};

// Keeps the calling thread on one CPU.
void pin_to(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
}

// Keeps the calling thread on one CPU while it lives, then lets it run wherever it could before.
class PinnedToCpu {
 public:
  explicit PinnedToCpu(int cpu) {
    ::pthread_getaffinity_np(::pthread_self(), sizeof before_, &before_);
    pin_to(cpu);
  }
  ~PinnedToCpu() { ::pthread_setaffinity_np(::pthread_self(), sizeof before_, &before_); }
  PinnedToCpu(const PinnedToCpu&) = delete;
  PinnedToCpu& operator=(const PinnedToCpu&) = delete;

 private:
  cpu_set_t before_{};
};

// A relay's threads, started inside the client's namespace (they inherit it), on one CPU when given one. Each
// publishes its thread id for the CPU and sleep counts before the relay is handed back.
class RelayThreads {
 public:
  explicit RelayThreads(std::optional<int> cpu) : cpu_(cpu) {}
  const std::vector<pid_t>& tids() const { return tids_; }

 protected:
  template <class... Bodies>
  void start(Bodies... bodies) {
    tids_.resize(sizeof...(bodies));
    std::latch started(sizeof...(bodies));
    std::size_t next = 0;
    (threads_.emplace_back([this, &started, at = next++, bodies] {
      if (cpu_) pin_to(*cpu_);
      tids_[at] = ::gettid();
      started.count_down();
      bodies();
    }),
     ...);
    started.wait();
  }
  void join() {
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  std::optional<int> cpu_;
  std::vector<pid_t> tids_;
  std::vector<std::thread> threads_;
};

// Thread A waits in read on the device and sends; thread B waits in recv on the socket and writes.
class BlockingRelay : public RelayThreads {
 public:
  static constexpr const char* name = "two blocking threads";

  BlockingRelay(bt::Fd tun, bt::Fd socket, const sockaddr_in& server, std::optional<int> cpu)
      : RelayThreads(cpu), path_(std::move(tun), std::move(socket), server) {
    start([this] { requests(); }, [this] { answers(); });
  }
  // A datagram into the device wakes thread A to see the stop; shutting the socket down ends B's recv.
  ~BlockingRelay() {
    stop_.store(true);
    bt::Fd poke(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const std::uint8_t byte = 0;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, std::string(bt::server4).c_str(), &to.sin_addr);
    ::sendto(poke.get(), &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ::shutdown(path_.socket(), SHUT_RD);
    join();
  }
  BlockingRelay(const BlockingRelay&) = delete;
  BlockingRelay& operator=(const BlockingRelay&) = delete;

 private:
  void requests() {
    while (path_.forward_request() && !stop_.load()) {
    }
  }
  void answers() {
    while (path_.forward_answer()) {
    }
  }

  RelayPath path_;
  std::atomic<bool> stop_{false};
};

// One thread waits in epoll_wait on the device, the socket and a stop signal, registered once,
// level-triggered: each readiness is one packet moved, and whatever is still waiting is reported again.
class EpollRelay : public RelayThreads {
 public:
  static constexpr const char* name = "one epoll thread";

  EpollRelay(bt::Fd tun, bt::Fd socket, const sockaddr_in& server, std::optional<int> cpu)
      : RelayThreads(cpu),
        path_(std::move(tun), std::move(socket), server),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)),
        stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    for (const int fd : {path_.tun(), path_.socket(), stop_.get()}) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      epoll_event interest{.events = EPOLLIN, .data = {.fd = fd}};
      if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &interest) != 0)
        throw bt::NetnsError("cannot watch the relay's descriptors");
    }
    start([this] { serve(); });
  }
  ~EpollRelay() {
    const std::uint64_t one = 1;
    (void)::write(stop_.get(), &one, sizeof one);
    join();
  }
  EpollRelay(const EpollRelay&) = delete;
  EpollRelay& operator=(const EpollRelay&) = delete;

 private:
  void serve() {
    std::array<epoll_event, 3> ready{};
    for (;;) {
      const int n = ::epoll_wait(epoll_.get(), ready.data(), static_cast<int>(ready.size()), -1);
      if (n < 0 && errno != EINTR) return;
      for (int i = 0; i < n; ++i) {
        const int fd = ready[static_cast<std::size_t>(i)].data.fd;
        if (fd == stop_.get()) return;
        if (!(fd == path_.tun() ? path_.forward_request() : path_.forward_answer())) return;
      }
    }
  }

  RelayPath path_;
  bt::Fd epoll_;
  bt::Fd stop_;
};

// --- Measuring -------------------------------------------------------------------------------------------

// What some threads have used so far: CPU time and voluntary context switches (a thread that waits for its
// next packet gives up its processor, and is woken again).
struct ThreadUse {
  double cpu_us = 0;
  double sleeps = 0;

  ThreadUse operator-(const ThreadUse& earlier) const {
    return {cpu_us - earlier.cpu_us, sleeps - earlier.sleeps};
  }
  ThreadUse& operator+=(const ThreadUse& more) {
    cpu_us += more.cpu_us;
    sleeps += more.sleeps;
    return *this;
  }
};

ThreadUse thread_use(const std::vector<pid_t>& tids) {
  ThreadUse use;
  for (const pid_t tid : tids) {
    const std::string dir = "/proc/self/task/" + std::to_string(tid);
    double on_cpu_ns = 0;  // schedstat: nanoseconds on a processor first
    std::ifstream(dir + "/schedstat") >> on_cpu_ns;
    use.cpu_us += on_cpu_ns / 1000.0;
    std::ifstream status(dir + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) use.sleeps += std::atof(line.c_str() + 24);
    }
  }
  return use;
}

// Every sample of one path, with what its relay threads and the client's thread used over them.
struct Path {
  std::vector<double> times;
  ThreadUse relay;
  ThreadUse client;
  bool whole = true;

  // Times one round of round trips; `relay_tids` names the relay's threads (none for the direct path).
  void measure(std::uint16_t port, int samples, const std::vector<pid_t>& relay_tids) {
    const std::vector<pid_t> own{::gettid()};
    const ThreadUse relay_before = thread_use(relay_tids);
    const ThreadUse client_before = thread_use(own);
    const std::vector<double> round = udp_round_trips(port, samples);
    relay += thread_use(relay_tids) - relay_before;
    client += thread_use(own) - client_before;
    times.insert(times.end(), round.begin(), round.end());
    whole = whole && !round.empty();
  }
};

// One round of `samples` round trips through a fresh relay of the given shape, with its own device and
// socket; the device and its route go with the relay. With `same_cpu` the client and the relay's threads all
// stay on the CPU the client is on, for that round only. Call it inside the client's namespace.
template <class Relay>
void measure_through(Path& into, const bt::Netns& client, const bt::Uplink& uplink, const sockaddr_in& server,
                     int samples, bool same_cpu = false) {
  std::optional<int> cpu;
  std::optional<PinnedToCpu> pinned;
  if (same_cpu) pinned.emplace(*(cpu = ::sched_getcpu()));
  Relay relay(open_tun(client, uplink), open_uplink_socket(uplink, server), server, cpu);
  into.measure(ntohs(server.sin_port), samples, relay.tids());
}

// Round trips of a ping-pong between the calling thread and another one over two eventfds (each side waits in
// read for the other's write): two wake-ups and four system calls each. On one CPU when `cpu` is given.
void ping_pongs(int samples, std::optional<int> cpu, std::vector<double>& into) {
  std::optional<PinnedToCpu> pinned;
  if (cpu) pinned.emplace(*cpu);
  bt::Fd ping(::eventfd(0, EFD_CLOEXEC));
  bt::Fd pong(::eventfd(0, EFD_CLOEXEC));
  std::thread other([&ping, &pong, samples] {  // started from here: on the same CPU when pinned
    std::uint64_t count = 0;
    for (int i = 0; i <= samples; ++i) {
      if (::read(ping.get(), &count, sizeof count) != sizeof count ||
          ::write(pong.get(), &count, sizeof count) != sizeof count)
        return;
    }
  });
  std::uint64_t count = 1;
  for (int i = 0; i <= samples; ++i) {
    const auto sent = Clock::now();
    if (::write(ping.get(), &count, sizeof count) != sizeof count ||
        ::read(pong.get(), &count, sizeof count) != sizeof count)
      break;
    if (i > 0) into.push_back(micros_since(sent));  // the first one also starts the other thread
  }
  other.join();
}

// What this machine charges for the pieces a relay adds, measured in the same rounds: a system call that does
// nothing, and thread ping-pongs placed by the scheduler (on two CPUs as a rule) and held on one CPU: the
// difference is what waking a thread on another CPU costs over a switch on the same one.
struct MachineCosts {
  std::vector<double> placed;
  std::vector<double> one_cpu;
  double syscall_us = 0;
  int syscall_rounds = 0;

  void measure(int samples) {
    constexpr int calls = 20000;
    const auto began = Clock::now();
    for (int i = 0; i < calls; ++i) ::syscall(SYS_getppid);
    syscall_us += micros_since(began) / calls;
    ++syscall_rounds;
    ping_pongs(samples, std::nullopt, placed);
    ping_pongs(samples, ::sched_getcpu(), one_cpu);
  }
};

void print_path(const char* name, const Path& relay, const Path& direct) {
  const double r50 = percentile(relay.times, 0.5), d50 = percentile(direct.times, 0.5);
  const double r99 = percentile(relay.times, 0.99), d99 = percentile(direct.times, 0.99);
  std::printf("floor (%s) UDP round trip p50: %.1f us, direct %.1f us\n", name, r50, d50);
  std::printf("floor (%s)/direct UDP round trip ratio: %.3f\n", name, d50 > 0 ? r50 / d50 : 0.0);
  std::printf("floor (%s)/direct UDP round trip p99 ratio: %.3f (floor %.1f us, direct %.1f us)\n", name,
              d99 > 0 ? r99 / d99 : 0.0, r99, d99);
  const auto n = static_cast<double>(relay.times.size());
  const auto d = static_cast<double>(direct.times.size());
  if (n == 0 || d == 0) return;
  // The first exchange of each round (not a sample) is counted in as well.
  std::printf(
      "floor (%s) relay threads per UDP round trip: %.1f us CPU, %.2f wake-ups; client %.1f us CPU, "
      "direct %.1f us\n",
      name, relay.relay.cpu_us / n, relay.relay.sleeps / n, relay.client.cpu_us / n,
      direct.client.cpu_us / d);
}

std::string load_average() {
  std::string line;
  std::getline(std::ifstream("/proc/loadavg"), line);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  if (const std::string missing = bt::missing_requirements(); !missing.empty()) {
    std::fprintf(stderr, "cannot run: %s\n", missing.c_str());
    return 2;
  }
  std::printf("load average at start: %s\n", load_average().c_str());
  Path direct;
  Path blocking;
  Path epoll;
  Path same_cpu;
  MachineCosts costs;
  try {
    bt::Topology topology({.tag = "bflr", .uplinks = 1, .ipv6 = false});
    bt::ServerHost servers(topology.world());
    const bt::Server echo = servers.udp_echo(bt::server4, 0);
    if (!topology.wait_for_operstate(1, {"up"})) throw bt::NetnsError("the uplink did not come up");
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(echo.port());
    ::inet_pton(AF_INET, std::string(bt::server4).c_str(), &server.sin_addr);
    const bt::Uplink& uplink = topology.uplink(1);
    const bt::Netns& client = topology.client();
    client.run([&] {
      for (int round = 0; round < rounds; ++round) {
        direct.measure(echo.port(), samples, {});
        measure_through<BlockingRelay>(blocking, client, uplink, server, samples);
        measure_through<EpollRelay>(epoll, client, uplink, server, samples);
        measure_through<BlockingRelay>(same_cpu, client, uplink, server, samples, true);
        costs.measure(samples);
      }
    });
  } catch (const std::exception& error) {
    std::fprintf(stderr, "cannot measure: %s\n", error.what());
    return 1;
  }

  print_path(BlockingRelay::name, blocking, direct);
  print_path(EpollRelay::name, epoll, direct);
  print_path("two blocking threads on the client's CPU", same_cpu, direct);
  std::printf("machine: a bare system call %.2f us\n",
              costs.syscall_rounds > 0 ? costs.syscall_us / costs.syscall_rounds : 0.0);
  std::printf(
      "machine: a ping-pong of two threads (two wake-ups, four system calls) p50 %.1f us placed by the "
      "scheduler, %.1f us on one CPU; p99 %.1f us, %.1f us\n",
      percentile(costs.placed, 0.5), percentile(costs.one_cpu, 0.5), percentile(costs.placed, 0.99),
      percentile(costs.one_cpu, 0.99));
  std::printf("load average at end: %s\n", load_average().c_str());
  const bool whole = direct.whole && blocking.whole && epoll.whole && same_cpu.whole;
  if (!whole) std::fprintf(stderr, "some exchange failed; its round's samples are missing\n");
  return whole ? 0 : 1;
}
