// The namespace helpers themselves: clean-up on failure, traffic through each uplink, cut paths, link state,
// rate limits and the world's servers.

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/netns.h"
#include "support/servers.h"

namespace brindlemoor::testing {
namespace {

using namespace std::chrono_literals;

bool namespace_exists(const std::string& name) {
  struct stat st {};
  return stat(("/run/netns/" + name).c_str(), &st) == 0;
}

// True once the process is gone (or only a zombie waiting for its parent), checked for up to `timeout`.
bool process_ends(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::ifstream stat_file(fmt::format("/proc/{}/stat", pid));
    std::string pid_text, comm, state;
    if (!(stat_file >> pid_text >> comm >> state) || state == "Z") return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);  // polling a process we cannot wait on
  }
}

// A TCP socket connected from the calling thread's namespace, optionally pinned to an uplink (device and
// source address), or the errno of the failure. Gives up after `timeout`.
struct Dialled {
  int fd = -1;
  int error = 0;
  ~Dialled() {
    if (fd >= 0) close(fd);
  }
};

std::unique_ptr<Dialled> dial(const Uplink* via, std::string_view host, std::uint16_t port,
                              std::chrono::milliseconds timeout = 3s) {
  auto result = std::make_unique<Dialled>();
  const bool v6 = host.find(':') != std::string_view::npos;
  sockaddr_storage target{};
  sockaddr_storage source{};
  socklen_t length = 0;
  auto fill = [&](sockaddr_storage& out, std::string_view text, std::uint16_t p) {
    if (v6) {
      auto& a = reinterpret_cast<sockaddr_in6&>(out);
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(p);
      inet_pton(AF_INET6, std::string(text).c_str(), &a.sin6_addr);
      length = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in&>(out);
      a.sin_family = AF_INET;
      a.sin_port = htons(p);
      inet_pton(AF_INET, std::string(text).c_str(), &a.sin_addr);
      length = sizeof a;
    }
  };
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  result->fd = fd;
  if (via != nullptr) {
    setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, via->name.c_str(), static_cast<socklen_t>(via->name.size()));
    fill(source, v6 ? via->ipv6 : via->ipv4, 0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&source), length) != 0) {
      result->error = errno;
      return result;
    }
  }
  fill(target, host, port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&target), length) != 0 && errno != EINPROGRESS) {
    result->error = errno;
    return result;
  }
  pollfd p{fd, POLLOUT, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
    result->error = ETIMEDOUT;
    return result;
  }
  socklen_t size = sizeof result->error;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &result->error, &size);
  return result;
}

// Sends `text` on a connected socket and reads the same number of bytes back (bounded).
std::string round_trip(int fd, std::string_view text) {
  if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
    return "send failed";
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (got.size() < text.size() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) continue;
    char buffer[256];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

TEST(NetnsSupport, EnvironmentHasEverythingNamespaceTestsNeed) {
  EXPECT_EQ(missing_requirements(), "");
}

// Set by the failing body below: EXPECT_FATAL_FAILURE's statement may only use static state.
std::string failed_namespace;
pid_t failed_namespace_child = 0;

void fail_midway_inside_a_namespace() {
  Netns ns("fail");
  failed_namespace = ns.name();
  // A process left behind inside must not keep the namespace or outlive it.
  auto started = ns.exec({"sh", "-c", "sleep 600 >/dev/null 2>&1 & echo $!"});
  failed_namespace_child = std::atoi(started.output.c_str());
  ASSERT_TRUE(namespace_exists(ns.name()));
  FAIL() << "failing on purpose with the namespace alive";
}

TEST(NetnsSupport, NamespaceAndItsProcessesGoWhenATestFailsMidway) {
  EXPECT_FATAL_FAILURE(fail_midway_inside_a_namespace(), "failing on purpose");
  ASSERT_FALSE(failed_namespace.empty());
  EXPECT_FALSE(namespace_exists(failed_namespace));
  ASSERT_GT(failed_namespace_child, 0);
  EXPECT_TRUE(process_ends(failed_namespace_child, 5s));
}

TEST(NetnsSupport, NamespacesOfADeadTestProcessAreSweptAway) {
  // A pid that surely belongs to nobody any more: a child that has exited and been reaped.
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  waitpid(dead, nullptr, 0);
  const std::string stale = fmt::format("bmstale-{}-0", dead);
  const std::string alive = fmt::format("bmalive-{}-0", getpid());
  ASSERT_TRUE(run_command({"ip", "netns", "add", stale}).ok());
  ASSERT_TRUE(run_command({"ip", "netns", "add", alive}).ok());

  remove_stale_namespaces();

  EXPECT_FALSE(namespace_exists(stale));
  EXPECT_TRUE(namespace_exists(alive)) << "a namespace of a living process was swept";
  run_command({"ip", "netns", "delete", alive});
  run_command({"ip", "netns", "delete", stale});
}

TEST(NetnsSupport, BadTagsAreRefused) {
  for (std::string_view tag : {"", "UPPER", "toolongtag", "a-b", "a/b"}) {
    EXPECT_THROW(Netns{tag}, NetnsError) << tag;
  }
}

class TopologyTest : public ::testing::Test {
 protected:
  Topology topology_{{.tag = "sup", .uplinks = 2, .ipv6 = true}};
  ServerHost world_servers_{topology_.world()};
};

TEST_F(TopologyTest, ConnectionsLeaveThroughTheChosenUplink) {
  auto echo = world_servers_.tcp_echo("::");
  struct Case {
    int uplink;  // 0: not pinned, the default route decides
    std::string_view host;
    std::string expected_peer;
  };
  const std::vector<Case> cases{
      {1, kServer4, topology_.uplink(1).ipv4}, {2, kServer4, topology_.uplink(2).ipv4},
      {1, kServer6, topology_.uplink(1).ipv6}, {2, kServer6, topology_.uplink(2).ipv6},
      {0, kServer4, topology_.uplink(1).ipv4},  // up1 has the lowest metric
      {2, kProbe4B, topology_.uplink(2).ipv4}, {1, kProbe6A, topology_.uplink(1).ipv6},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(fmt::format("via up{} to {}", c.uplink, c.host));
    const Uplink* via = c.uplink == 0 ? nullptr : &topology_.uplink(c.uplink);
    std::string echoed = topology_.client().run([&] {
      auto conn = dial(via, c.host, echo.port());
      return conn->error == 0 ? round_trip(conn->fd, "hello") : std::string(std::strerror(conn->error));
    });
    EXPECT_EQ(echoed, "hello");
    ASSERT_TRUE(echo.wait_for([&](const ServerStats& s) { return s.peers.size() > i; }, 3s));
    EXPECT_EQ(echo.stats().peers[i], c.expected_peer);
  }
}

TEST_F(TopologyTest, ProbeHostsAnswerPingsAndTheWorldHasNoWayOut) {
  for (auto host : {kProbe4A, kProbe4B, kProbe6A, kProbe6B}) {
    for (const char* via : {"up1", "up2"}) {
      auto ping = topology_.client().exec({"ping", "-c", "1", "-W", "3", "-I", via, std::string(host)});
      EXPECT_TRUE(ping.ok()) << host << " via " << via << ": " << ping.output;
    }
  }
  for (const char* family : {"-4", "-6"}) {
    auto routes = run_command({"ip", "-n", topology_.world().name(), family, "route", "show", "default"});
    EXPECT_TRUE(routes.ok());
    EXPECT_EQ(routes.output, "") << family;
  }
}

TEST_F(TopologyTest, CutPathStopsTrafficBothWaysUntilRestored) {
  auto echo = world_servers_.tcp_echo("::");
  auto attempt = [&](int k, std::string_view host) {
    return topology_.client().run(
        [&] { return dial(&topology_.uplink(k), host, echo.port(), 500ms)->error; });
  };

  topology_.cut(1);
  EXPECT_NE(attempt(1, kServer4), 0);
  EXPECT_NE(attempt(1, kServer6), 0);
  EXPECT_EQ(echo.stats().connections, 0u) << "the world heard from a cut uplink";
  EXPECT_EQ(attempt(2, kServer4), 0) << "cutting up1 touched up2";

  topology_.restore(1);
  EXPECT_EQ(attempt(1, kServer4), 0);
  EXPECT_EQ(attempt(1, kServer6), 0);
}

TEST_F(TopologyTest, DownedLinkComesBackWithItsRoutes) {
  auto echo = world_servers_.tcp_echo("::");
  auto connect_ok = [&](const Uplink* via, std::string_view host) {
    return topology_.client().run([&] { return dial(via, host, echo.port(), 500ms)->error == 0; });
  };

  topology_.set_up(1, false);
  EXPECT_FALSE(connect_ok(&topology_.uplink(1), kServer4));
  EXPECT_TRUE(connect_ok(nullptr, kServer4));  // the default route of up2 takes over
  topology_.set_up(1, true);
  for (auto host : {kServer4, kServer6}) EXPECT_TRUE(connect_ok(&topology_.uplink(1), host)) << host;
  ASSERT_TRUE(connect_ok(nullptr, kServer4));
  ASSERT_TRUE(echo.wait_for([](const ServerStats& s) { return s.peers.size() == 4; }, 3s));
  EXPECT_EQ(echo.stats().peers.back(), topology_.uplink(1).ipv4) << "up1's lower metric did not come back";

  // The kernel publishes carrier changes a moment later: wait for the state, bounded.
  auto reaches = [&](const std::string& link, std::vector<std::string> wanted) {
    return topology_.client().run([&] {
      const auto deadline = std::chrono::steady_clock::now() + 3s;
      for (;;) {
        std::ifstream file("/sys/class/net/" + link + "/operstate");
        std::string state = "absent";
        file >> state;
        if (std::find(wanted.begin(), wanted.end(), state) != wanted.end()) return true;
        if (std::chrono::steady_clock::now() >= deadline) {
          ADD_FAILURE() << link << " stayed " << state;
          return false;
        }
        std::this_thread::sleep_for(10ms);
      }
    });
  };
  topology_.set_carrier(2, false);
  // "down" rather than "lowerlayerdown" when the peer's index in its namespace happens to equal the link's
  // own.
  EXPECT_TRUE(reaches("up2", {"lowerlayerdown", "down"}));
  topology_.set_carrier(2, true);
  EXPECT_TRUE(reaches("up2", {"up"}));

  topology_.remove(2);
  EXPECT_TRUE(reaches("up2", {"absent"}));
  EXPECT_TRUE(reaches("up1", {"up"}));

  const auto& added = topology_.add_uplink(false);
  EXPECT_EQ(added.name, "up3");
  EXPECT_TRUE(connect_ok(&added, kServer4));
}

TEST_F(TopologyTest, RateLimitHoldsTransfersNearTheRate) {
  static constexpr std::uint64_t kRate = 40'000'000;  // bit/s
  static constexpr std::uint64_t kBytes = 5'000'000;  // about a second at the rate
  topology_.set_rate(1, kRate);
  auto source = world_servers_.tcp_source(kServer4, 0, kBytes);
  auto sink = world_servers_.tcp_sink(kServer4);

  auto download = [&] {
    return topology_.client().run([&] {
      auto conn = dial(&topology_.uplink(1), kServer4, source.port());
      if (conn->error != 0) return std::uint64_t{0};
      fcntl(conn->fd, F_SETFL, 0);
      std::vector<std::uint8_t> buffer(1 << 16);
      std::uint64_t total = 0;
      bool intact = true;
      for (ssize_t n; (n = recv(conn->fd, buffer.data(), buffer.size(), 0)) > 0;
           total += static_cast<size_t>(n)) {
        intact = intact && find_pattern_break({buffer.data(), static_cast<size_t>(n)}, total) < 0;
      }
      return intact ? total : 0;
    });
  };
  auto upload = [&] {
    topology_.client().run([&] {
      auto conn = dial(&topology_.uplink(1), kServer4, sink.port());
      if (conn->error != 0) return;
      fcntl(conn->fd, F_SETFL, 0);
      std::vector<char> buffer(1 << 16, 'u');
      for (std::uint64_t sent = 0; sent < kBytes;) {
        ssize_t n = send(conn->fd, buffer.data(), std::min<std::uint64_t>(buffer.size(), kBytes - sent),
                         MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::uint64_t>(n);
      }
      shutdown(conn->fd, SHUT_WR);
    });
    return sink.wait_for([](const ServerStats& s) { return s.bytes_received >= kBytes; }, 30s) ? kBytes : 0;
  };

  const std::vector<std::pair<const char*, std::function<std::uint64_t()>>> transfers{{"download", download},
                                                                                      {"upload", upload}};
  for (const auto& [direction, transfer] : transfers) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(transfer(), kBytes) << direction;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double rate = static_cast<double>(kBytes) * 8 / seconds;
    RecordProperty(fmt::format("{}_bits_per_second", direction), fmt::format("{:.0f}", rate));
    std::printf("%s through a %.0f Mbit/s limit: %.1f Mbit/s\n", direction, kRate / 1e6, rate / 1e6);
    // Generous: the limit must bite (an unlimited veth moves gigabits), nothing tighter.
    EXPECT_LT(rate, 2.0 * kRate) << direction;
  }
}

std::vector<std::uint8_t> dns_query(std::uint16_t id, std::string_view name, std::uint16_t type) {
  std::vector<std::uint8_t> q{
      static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    auto label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    q.push_back(static_cast<std::uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  q.insert(q.end(), {0, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1});
  return q;
}

// Sends datagrams in order from one socket of the client namespace and returns the first answer (empty on
// silence).
std::vector<std::uint8_t> udp_exchange(const Netns& client, std::string_view host, std::uint16_t port,
                                       const std::vector<std::vector<std::uint8_t>>& payloads) {
  return client.run([&] {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    inet_pton(AF_INET, std::string(host).c_str(), &target.sin_addr);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::vector<std::uint8_t> answer(2048);
    for (const auto& payload : payloads) {
      sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
    }
    pollfd p{fd, POLLIN, 0};
    ssize_t n = poll(&p, 1, 3000) == 1 ? recv(fd, answer.data(), answer.size(), 0) : 0;
    close(fd);
    answer.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return answer;
  });
}

TEST_F(TopologyTest, WorldServersAnswer) {
  // HTTP to a real client.
  auto http = world_servers_.http(kServer4, 0, 1000);
  for (auto [path, size] : {std::pair{"/123457", "123457"}, std::pair{"/", "1000"}}) {
    auto curl =
        topology_.client().exec({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
                                 fmt::format("http://{}:{}{}", kServer4, http.port(), path)});
    EXPECT_EQ(curl.output, fmt::format("200 {}", size)) << path;
  }
  EXPECT_EQ(http.stats().requests.front(), "GET /123457 HTTP/1.1");

  // UDP echo.
  auto udp = world_servers_.udp_echo(kProbe4B);
  std::vector<std::uint8_t> ping{1, 2, 3, 4, 5};
  EXPECT_EQ(udp_exchange(topology_.client(), kProbe4B, udp.port(), {ping}), ping);

  // DNS: A answered with the IPv4 entries, AAAA with the IPv6 ones, garbage dropped.
  auto dns = world_servers_.dns(kProbe4A, 0, {"203.0.113.10", "2001:db8:ffff::10"});
  auto a = udp_exchange(topology_.client(), kProbe4A, dns.port(), {dns_query(0x1234, "example.test", 1)});
  ASSERT_GE(a.size(), 12u + 18 + 16);
  EXPECT_EQ(a[0], 0x12);
  EXPECT_EQ(a[1], 0x34);
  EXPECT_EQ(a[2] & 0x80, 0x80) << "not marked as a response";
  EXPECT_EQ(a[7], 1) << "answer count";
  EXPECT_EQ(std::vector<std::uint8_t>(a.end() - 4, a.end()), (std::vector<std::uint8_t>{203, 0, 113, 10}));
  auto aaaa = udp_exchange(topology_.client(), kProbe4A, dns.port(), {dns_query(7, "example.test", 28)});
  ASSERT_EQ(aaaa.size(), 12u + 18 + 28);
  EXPECT_EQ(aaaa[aaaa.size() - 1], 0x10);
  // Garbage first, then a query: the first answer is the query's (the server handles datagrams in order).
  auto after_garbage = udp_exchange(topology_.client(), kProbe4A, dns.port(),
                                    {{0xde, 0xad},
                                     {0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1},
                                     dns_query(0x4321, "example.test", 1)});
  ASSERT_GE(after_garbage.size(), 2u);
  EXPECT_EQ(after_garbage[0], 0x43) << "a malformed query or a response was answered";
  EXPECT_EQ(dns.stats().requests,
            (std::vector<std::string>{"example.test A", "example.test AAAA", "example.test A"}));
}

TEST_F(TopologyTest, ServerOnAnAddressTheWorldLacksIsReported) {
  EXPECT_THROW(world_servers_.tcp_echo("192.0.2.200"), NetnsError);
}

TEST(NetnsSupport, BackgroundProcessIsWatchedAndStopped) {
  Netns ns("proc");
  auto process = ns.spawn({"sh", "-c", "echo ready; exec sleep 600"});
  EXPECT_TRUE(process->wait_for_output("ready", 5s));
  EXPECT_FALSE(process->wait(50ms).has_value());
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait(5s), 128 + SIGTERM);

  auto slow = run_command({"sleep", "600"}, 100ms);
  EXPECT_EQ(slow.exit_code, -1);
  EXPECT_EQ(run_command({"sh", "-c", "echo out; echo err >&2; exit 3"}).output, "out\nerr\n");
  EXPECT_EQ(run_command({"sh", "-c", "exit 3"}).exit_code, 3);
}

}  // namespace
}  // namespace brindlemoor::testing
