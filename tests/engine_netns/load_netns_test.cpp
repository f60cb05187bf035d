// The engine under load, floods and faults, each in the test's own namespaces and bounded in count and time:
// a lost network resets the application's streams, a mass close leaves no flow behind, a SYN flood does not
// keep new connections out, a UDP flood cannot take more than its share of flows and descriptors, and bursts
// of datagrams that push older flows out lose none of their own.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/udp.h"
#include "engine_netns/engine_world.h"
#include "engine_netns/load_cycle.h"
#include "support/clients.h"
#include "support/patience.h"
#include "support/servers.h"

namespace brindlemoor::engine {
namespace {

using namespace std::chrono_literals;
namespace bt = brindlemoor::testing;
using bt::server4;
using testing::EngineWorld;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return brindlemoor::testing::wait_for("the condition", done, limit).held;
}

// Descriptors this process holds (the engine runs inside it).
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Lets this process (and the servers it starts) hold `count` descriptors; false when the hard limit is lower.
bool allow_descriptors(rlim_t count) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= count) return true;
  if (limit.rlim_max < count) return false;
  limit.rlim_cur = count;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

std::uint16_t checksum(const std::uint8_t* data, std::size_t n, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (std::uint32_t{data[i]} << 8) | data[i + 1];
  if (n % 2) sum += std::uint32_t{data[n - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Sends SYNs to destination:port from spoofed sources 10.99.x.y through a raw socket of the calling thread's
// namespace (their SYN-ACKs go nowhere), until `stop` is set or `most` went out; counts them in `sent`.
void send_spoofed_syns(const std::string& destination, std::uint16_t port, const std::atomic<bool>& stop,
                       std::atomic<int>& sent, int most) {
  const int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  if (fd < 0) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  ::inet_pton(AF_INET, destination.c_str(), &to.sin_addr);
  for (int i = 0; i < most && !stop; ++i) {
    std::uint8_t packet[40] = {};
    auto* ip = reinterpret_cast<iphdr*>(packet);
    ip->version = 4;
    ip->ihl = 5;
    ip->tot_len = htons(sizeof packet);
    ip->ttl = 64;
    ip->protocol = IPPROTO_TCP;
    ip->saddr = htonl((10u << 24) | (99u << 16) | static_cast<std::uint32_t>(1 + i % 65000));
    ip->daddr = to.sin_addr.s_addr;
    auto* tcp = reinterpret_cast<tcphdr*>(packet + 20);
    tcp->source = htons(static_cast<std::uint16_t>(1024 + i % 60000));
    tcp->dest = htons(port);
    tcp->seq = htonl(static_cast<std::uint32_t>(i) * 2654435761u);
    tcp->doff = 5;
    tcp->syn = 1;
    tcp->window = htons(64240);
    std::uint8_t pseudo[12 + 20];
    std::memcpy(pseudo, &ip->saddr, 4);
    std::memcpy(pseudo + 4, &ip->daddr, 4);
    pseudo[8] = 0;
    pseudo[9] = IPPROTO_TCP;
    pseudo[10] = 0;
    pseudo[11] = 20;
    std::memcpy(pseudo + 12, tcp, 20);
    tcp->check = htons(checksum(pseudo, sizeof pseudo));
    // The kernel fills in the IP checksum.
    if (::sendto(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) ++sent;
    // About 50 000 a second: the backlog fills in well under a second, and the engine keeps up.
    if (i % 500 == 499) std::this_thread::sleep_for(10ms);
  }
  ::close(fd);
}

// Reads `count` bytes that must follow the pattern from stream offset 0 (the peer's end is not waited for).
bt::Received receive_pattern_bytes(int fd, std::uint64_t count, std::chrono::milliseconds timeout) {
  bt::Received got;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  timeval step{.tv_sec = 1, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &step, sizeof step);
  std::vector<std::uint8_t> buffer(65536);
  while (got.bytes < count) {
    const ssize_t n = ::recv(fd, buffer.data(), std::min<std::uint64_t>(buffer.size(), count - got.bytes), 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR ||
          ((errno == EAGAIN || errno == EWOULDBLOCK) && std::chrono::steady_clock::now() < deadline))
        continue;
      got.error = errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno;
      break;
    }
    const std::span<const std::uint8_t> data(buffer.data(), static_cast<std::size_t>(n));
    if (got.intact && bt::find_pattern_break(data, got.bytes) >= 0) got.intact = false;
    got.bytes += static_cast<std::uint64_t>(n);
  }
  return got;
}

// A UDP echo in the world namespace with room for a whole burst in its receive buffer, so that whatever goes
// missing went missing before it: served by a thread of its own until it goes.
class RoomyUdpEcho {
 public:
  explicit RoomyUdpEcho(const bt::Netns& world) {
    socket_ = world.run([] {
      bt::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
      const int room = 8 << 20;
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      ::inet_pton(AF_INET, std::string(server4).c_str(), &at.sin_addr);
      if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return bt::Fd();
      return fd;
    });
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (!socket_.valid() || ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
      throw std::runtime_error("the UDP echo could not bind");
    port_ = ntohs(bound.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RoomyUdpEcho() {
    stop_ = true;
    thread_.join();
  }
  RoomyUdpEcho(const RoomyUdpEcho&) = delete;
  RoomyUdpEcho& operator=(const RoomyUdpEcho&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    std::array<char, 2048> buffer{};
    while (!stop_) {
      pollfd ready{.fd = socket_.get(), .events = POLLIN, .revents = 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      for (;;) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(socket_.get(), buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) break;
        ::sendto(socket_.get(), buffer.data(), static_cast<std::size_t>(n), 0,
                 reinterpret_cast<sockaddr*>(&from), length);
      }
    }
  }

  bt::Fd socket_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One burst: a datagram from each of `ports` (a fresh socket bound to each, in the client namespace) to the
// echo, then up to `patience` for the answers. Returns how many went unanswered.
int unanswered_burst(const bt::Netns& client, std::uint16_t echo_port,
                     const std::vector<std::uint16_t>& ports, std::uint32_t tag,
                     std::chrono::milliseconds patience) {
  std::vector<bt::Fd> sockets = client.run([&] {
    std::vector<bt::Fd> made;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(echo_port);
    ::inet_pton(AF_INET, std::string(server4).c_str(), &to.sin_addr);
    for (const std::uint16_t port : ports) {
      bt::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_port = htons(port);
      if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) continue;
      const std::uint32_t payload = tag + port;
      ::sendto(fd.get(), &payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      made.push_back(std::move(fd));
    }
    return made;
  });
  int waiting = static_cast<int>(ports.size());
  std::vector<pollfd> polled;
  for (const bt::Fd& fd : sockets) polled.push_back({.fd = fd.get(), .events = POLLIN, .revents = 0});
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (waiting > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
    for (pollfd& p : polled) {
      if ((p.revents & POLLIN) == 0) continue;
      std::uint32_t answer = 0;
      sockaddr_in own{};
      socklen_t length = sizeof own;
      ::getsockname(p.fd, reinterpret_cast<sockaddr*>(&own), &length);
      if (::recv(p.fd, &answer, sizeof answer, 0) == sizeof answer && answer == tag + ntohs(own.sin_port)) {
        --waiting;
        p.fd = -1;  // answered: poll passes over it from now on
      }
    }
  }
  return waiting;
}

class LoadNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = bt::missing_requirements(); !missing.empty()) GTEST_SKIP() << missing;
    // Both ends of thousands of connections, and an outbound socket for each.
    if (!allow_descriptors(20000)) GTEST_SKIP() << "the descriptor limit is below 20000";
  }
};

TEST_F(LoadNetns, ALostNetworkResetsTheApplicationsDownload) {
  EngineWorld world({.tag = "ldlost", .uplinks = 1, .ipv6 = false});
  bt::ServerHost servers(world.topology.world());
  const std::uint64_t total = 1ull << 30;
  const auto source = servers.tcp_source(server4, 0, total);
  // Slow enough that the download is still running when its network goes.
  world.topology.set_rate(1, 80'000'000);
  ASSERT_EQ(world.start(), std::nullopt);

  auto download = std::async(std::launch::async, [&] {
    return world.topology.client().run([&] {
      auto fd = bt::tcp_connect(server4, source.port(), 3s);
      if (!fd) return bt::Received{0, false, fd.error()};
      return bt::receive_pattern(fd->get(), 30s);
    });
  });
  ASSERT_TRUE(wait_until([&] { return source.stats().bytes_sent > 1'000'000; }, 10s));
  const auto link = net::find_link(*world.links, world.topology.uplink(1).name);
  link->health.lock()->state = net::HealthState::Down;

  const bt::Received got = download.get();
  EXPECT_TRUE(got.intact);
  EXPECT_LT(got.bytes, total);
  // A clean end here would let the application take the cut-off download for a whole one.
  EXPECT_EQ(got.error, ECONNRESET) << "after " << got.bytes << " bytes";
  world.stop();
}

TEST_F(LoadNetns, AMassCloseLeavesNoFlowBehind) {
  constexpr int connections = 8000;
  EngineWorld world({.tag = "ldmass", .uplinks = 1, .ipv6 = false});
  // The servers in a process of their own: this one holds both ends of every flow already.
  testing::LoadServers servers(world.topology, 1);
  ASSERT_EQ(world.start(), std::nullopt);

  const std::size_t descriptors_before = open_descriptors();
  std::vector<bt::Fd> held = world.topology.client().run([&] {
    std::vector<bt::Fd> fds;
    for (int i = 0; i < connections; ++i) {
      auto fd = bt::tcp_connect(server4, testing::echo_port, 10s);
      if (!fd) break;
      fds.push_back(std::move(*fd));
    }
    return fds;
  });
  ASSERT_EQ(held.size(), static_cast<std::size_t>(connections));
  ASSERT_TRUE(wait_until([&] { return world.engine->flows()->len() == connections; }, 30s))
      << world.engine->flows()->len();

  held.clear();  // every connection closes at once, and with it every outbound one
  // About a second on a quiet machine; the slack is for a loaded one. Lost FINs took minutes.
  EXPECT_TRUE(wait_until([&] { return world.engine->flows()->len() == 0; }, 20s))
      << world.engine->flows()->len() << " flows left";
  EXPECT_TRUE(wait_until([&] { return open_descriptors() < descriptors_before + 16; }, 20s))
      << open_descriptors() - descriptors_before << " descriptors left";
  world.stop();
}

TEST_F(LoadNetns, NewConnectionsGetThroughDuringAndAfterASynFlood) {
  EngineWorld world({.tag = "ldsyn", .uplinks = 1, .ipv6 = false});
  bt::ServerHost servers(world.topology.world());
  const auto echo = servers.tcp_echo(server4, 0);
  ASSERT_EQ(world.start(), std::nullopt);
  auto connects = [&] {
    return world.topology.client().run([&] {
      auto fd = bt::tcp_connect(server4, echo.port(), 2s);
      return fd && bt::echo_round_trip(fd->get(), "hello", 2s) == "hello";
    });
  };

  // The flood runs until the connections below are through (or a bound is reached).
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  auto flood = std::async(std::launch::async, [&] {
    world.topology.client().run(
        [&] { send_spoofed_syns(std::string(server4), echo.port(), stop, sent, 1'000'000); });
  });
  // A backlog's worth of half-open connections and more: without cookies they would hold it for a minute.
  ASSERT_TRUE(wait_until([&] { return sent > 5000; }, 10s));
  int during = 0;
  for (int i = 0; i < 5; ++i) during += connects() ? 1 : 0;
  const int flooded = sent;
  stop = true;
  flood.get();
  EXPECT_EQ(during, 5) << "connections made while the flood ran, after " << flooded << " spoofed SYNs";
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(connects()) << "connection " << i << " after the flood";
  world.stop();
}

TEST_F(LoadNetns, ConcurrentFlowsOverEveryStackShardArriveWholeAndAreAccountedOnce) {
  constexpr int stack_threads = 4;
  constexpr int flows = 64;
  constexpr std::uint64_t bytes = 4'000'000;
  EngineWorld world({.tag = "ldshard", .uplinks = 1, .ipv6 = true}, stack_threads);
  bt::ServerHost servers(world.topology.world());
  const bt::Server sources[] = {servers.tcp_source(server4, 0, bytes),
                                servers.tcp_source(bt::server6, 0, bytes)};
  const bt::Server echoes[] = {servers.tcp_echo(server4, 0), servers.tcp_echo(bt::server6, 0)};
  // The uplink carries IPv6 once its address is there and its check (the prober's job) passed.
  const auto link = net::find_link(*world.links, world.topology.uplink(1).name);
  ASSERT_TRUE(link);
  ASSERT_TRUE(wait_until(
      [&] {
        world.topology.client().run([&] { net::refresh_links(*world.links); });
        net::set_ipv6_ok(*link, true);
        return world.router->can_carry(net::IpFamily::v6);
      },
      10s));
  ASSERT_EQ(world.start(), std::nullopt);
  EXPECT_EQ(world.engine->shards(), static_cast<std::size_t>(stack_threads)) << "a multi-queue adapter";

  // Every flow at once, IPv4 and IPv6: downloads, and echoes that carry the pattern both ways (the
  // application ends its side once the whole echo is back). Each checks every byte it gets against the
  // pattern.
  std::vector<std::future<std::string>> running;
  for (int i = 0; i < flows; ++i) {
    running.push_back(std::async(std::launch::async, [&, i]() -> std::string {
      return world.topology.client().run([&]() -> std::string {
        const bool echo = i % 2 == 1;
        const bt::Server& server = (echo ? echoes : sources)[i / 2 % 2];
        auto fd = bt::tcp_connect(server.address(), server.port(), 10s);
        if (!fd) return fmt::format("flow {}: connect: {}", i, std::strerror(fd.error()));
        if (!echo) {
          const bt::Received got = bt::receive_pattern(fd->get(), 60s);
          if (got.intact && got.error == 0 && got.bytes == bytes) return {};
          return fmt::format("flow {} (download): {} bytes, intact {}, error {}", i, got.bytes, got.intact,
                             got.error);
        }
        auto sent = std::async(std::launch::async, [&fd] { return bt::send_pattern(fd->get(), bytes); });
        const bt::Received got = receive_pattern_bytes(fd->get(), bytes, 60s);
        const int send_error = sent.get();
        if (!got.intact || got.error != 0 || got.bytes != bytes || send_error != 0) {
          return fmt::format("flow {} (echo): {} bytes back, intact {}, error {}, send error {}", i,
                             got.bytes, got.intact, got.error, send_error);
        }
        ::shutdown(fd->get(), SHUT_WR);
        // The end comes back once the engine has carried the FIN out and the echo's own end in: at once on
        // an idle machine, later on a starved one. The socket's one-second receive step above is no bound
        // for it.
        pollfd ready{.fd = fd->get(), .events = POLLIN, .revents = 0};
        const auto bound = bt::patient(10s);
        if (::poll(&ready, 1, static_cast<int>(bound.count())) != 1) {
          return fmt::format("flow {} (echo): no end within {} ms", i, bound.count());
        }
        char c = 0;
        const ssize_t end = ::recv(fd->get(), &c, 1, 0);
        if (end != 0) {
          return fmt::format("flow {} (echo): no clean end: {}", i,
                             end < 0 ? std::strerror(errno) : "a byte more than was sent");
        }
        return {};
      });
    }));
  }
  for (auto& flow : running) EXPECT_EQ(flow.get(), "");

  // The shared table and the link's counters saw each flow once, whatever shard carried it.
  EXPECT_TRUE(wait_until([&] { return world.engine->flows()->len() == 0; }, 10s))
      << world.engine->flows()->len() << " flows left";
  EXPECT_TRUE(wait_until([&] { return link->open_flows[net::proto_index(FlowProto::tcp)] == 0; }, 10s));
  EXPECT_EQ(link->rx_bytes.load(), static_cast<std::uint64_t>(flows) * bytes);
  EXPECT_EQ(link->tx_bytes.load(), static_cast<std::uint64_t>(flows / 2) * bytes);
  world.stop();
}

TEST_F(LoadNetns, AUdpFloodKeepsToTheFlowBound) {
  constexpr int senders = 3000;
  // Shards that take in flows at once still keep to one bound between them.
  constexpr int stack_threads = 4;
  EngineWorld world({.tag = "ldudp", .uplinks = 1, .ipv6 = false}, stack_threads);
  bt::ServerHost servers(world.topology.world());
  const auto echo = servers.udp_echo(server4, 0);
  ASSERT_EQ(world.start(), std::nullopt);
  const std::size_t descriptors_before = open_descriptors();

  // Each datagram from a port of its own is a new flow.
  world.topology.client().run([&] {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(echo.port());
    ::inet_pton(AF_INET, std::string(server4).c_str(), &to.sin_addr);
    for (int i = 0; i < senders; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      ASSERT_GE(fd, 0);
      ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ::close(fd);
    }
  });
  // Far more flows came than may stay open: the oldest idle ones made room, some before they could even
  // send their datagram.
  ASSERT_TRUE(echo.wait_for([](const bt::ServerStats& s) { return s.connections > max_udp_flows; }, 10s))
      << echo.stats().connections << " datagrams arrived";
  EXPECT_TRUE(wait_until([&] { return world.engine->flows()->len() <= max_udp_flows; }, 5s))
      << world.engine->flows()->len() << " flows";
  // One socket per flow, and nothing else that grows with the flood. A flow pushed out closes its socket
  // on its own shard a moment later.
  const std::size_t descriptor_bound = descriptors_before + max_udp_flows + 64;
  EXPECT_TRUE(wait_until([&] { return open_descriptors() <= descriptor_bound; }, 5s))
      << open_descriptors() << " descriptors open, at most " << descriptor_bound << " expected";

  // The newest flows are the ones kept: a fresh exchange still works. While the shards still take in the
  // rest of the flood, newer flood flows may push the fresh one out, and a fresh socket may get the port of a
  // flood socket whose late echo then reaches it: a few tries, each from a new socket.
  const std::vector<std::uint8_t> hi{'h', 'i'};
  std::expected<std::vector<std::uint8_t>, int> answer = std::unexpected(0);
  for (int attempt = 0; attempt < 5 && answer != hi; ++attempt) {
    answer = world.topology.client().run([&] { return bt::udp_exchange(server4, echo.port(), {hi}, 3s); });
  }
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, hi);
  world.stop();
}

TEST_F(LoadNetns, BurstsOfDatagramsFromFreshSocketsBesideHeldConnectionsAreAllAnswered) {
  constexpr int held_connections = 1000;
  constexpr int rounds = 6;
  constexpr std::size_t burst = 1000;
  EngineWorld world({.tag = "ldburst", .uplinks = 1, .ipv6 = false}, 4);
  testing::LoadServers servers(world.topology, 1);
  const RoomyUdpEcho echo(world.topology.world());
  ASSERT_EQ(world.start(), std::nullopt);

  // Idle connections held through the engine the whole time.
  std::vector<bt::Fd> held = world.topology.client().run([&] {
    std::vector<bt::Fd> fds;
    for (int i = 0; i < held_connections; ++i) {
      auto fd = bt::tcp_connect(server4, testing::echo_port, 10s);
      if (!fd) break;
      fds.push_back(std::move(*fd));
    }
    return fds;
  });
  ASSERT_EQ(held.size(), static_cast<std::size_t>(held_connections));

  // Every burst comes from fresh sockets on ports drawn from a pool half again as large, so that many of a
  // burst's ports were used by the one before, whose flows are still open and are being pushed out by the
  // burst's new ones (more than the engine keeps open beside them). The system's own choice of ports reuses
  // one now and then; the pool makes it the rule.
  std::vector<std::uint16_t> pool(burst * 3 / 2);
  std::iota(pool.begin(), pool.end(), std::uint16_t{20000});
  std::mt19937 draw(35);
  std::vector<int> unanswered;
  for (int round = 0; round < rounds; ++round) {
    std::shuffle(pool.begin(), pool.end(), draw);
    const std::vector<std::uint16_t> ports(pool.begin(), pool.begin() + burst);
    unanswered.push_back(unanswered_burst(world.topology.client(), echo.port(), ports,
                                          static_cast<std::uint32_t>(round) << 16, 5s));
  }
  EXPECT_EQ(unanswered, std::vector<int>(rounds, 0)) << "datagrams unanswered in each round";
  world.stop();
}

}  // namespace
}  // namespace brindlemoor::engine
