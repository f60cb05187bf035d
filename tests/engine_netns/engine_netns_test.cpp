// The engine end to end, started inside a client namespace with two uplinks into a world namespace that holds
// the servers: real clients reach the world through the capture, flows spread over the links, a lost link's
// flows are closed, and the engine's changes to the system are undone by stop, by drop and after a kill.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/icmp.h"
#include "engine_netns/engine_world.h"
#include "support/capture_logger.h"
#include "support/clients.h"
#include "support/servers.h"

namespace brindlemoor::engine {
namespace {

using namespace std::chrono_literals;
using brindlemoor::testing::probe4_a;
using brindlemoor::testing::probe4_b;
using brindlemoor::testing::server4;
using brindlemoor::testing::server6;
using brindlemoor::testing::ServerHost;
using testing::EngineWorld;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  return brindlemoor::testing::wait_for("the condition", done, limit).held;
}

// The uplink (1 or 2) whose address a world server saw as a peer; 0 for any other.
int uplink_of(const EngineWorld& world, const std::string& peer) {
  for (int k = 1; k <= world.topology.uplink_count(); ++k) {
    if (peer == world.topology.uplink(k).ipv4) return k;
  }
  return 0;
}

// A TLS ClientHello with one server name, as a browser's first bytes.
std::vector<std::uint8_t> client_hello(std::string_view name) {
  std::vector<std::uint8_t> sni;
  const auto n = static_cast<std::uint16_t>(name.size());
  auto put16 = [](std::vector<std::uint8_t>& v, std::size_t x) {
    v.push_back(static_cast<std::uint8_t>(x >> 8));
    v.push_back(static_cast<std::uint8_t>(x));
  };
  put16(sni, 0);  // extension server_name
  put16(sni, n + 5);
  put16(sni, n + 3);
  sni.push_back(0);  // host_name
  put16(sni, n);
  sni.insert(sni.end(), name.begin(), name.end());
  std::vector<std::uint8_t> body = {0x03, 0x03};
  body.insert(body.end(), 32, 0x11);  // random
  body.push_back(0);                  // session id
  put16(body, 2);
  body.push_back(0x13);  // TLS_AES_128_GCM_SHA256
  body.push_back(0x01);
  body.push_back(1);  // compression methods
  body.push_back(0);
  put16(body, sni.size());
  body.insert(body.end(), sni.begin(), sni.end());
  std::vector<std::uint8_t> hello = {0x16, 0x03, 0x01};
  put16(hello, body.size() + 4);
  hello.push_back(0x01);  // ClientHello
  hello.push_back(0);
  put16(hello, body.size());
  hello.insert(hello.end(), body.begin(), body.end());
  return hello;
}

class EngineNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = brindlemoor::testing::missing_requirements(); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
  }
};

TEST_F(EngineNetns, StopAndDropRemoveTheRoutesAndPutThePreferenceBack) {
  EngineWorld world({.tag = "ensd"});
  for (const bool by_stop : {true, false}) {
    ASSERT_EQ(world.start(), std::nullopt);
    EXPECT_TRUE(world.capture_routes_present());
    EXPECT_EQ(world.rp_filter(), "2\n");
    EXPECT_NE(world.gai_conf(), testing::original_gai_conf);
    if (by_stop) {
      world.stop();
    } else {
      world.engine.reset();
    }
    EXPECT_FALSE(world.capture_routes_present()) << (by_stop ? "stop" : "drop");
    EXPECT_EQ(world.rp_filter(), "1\n");
    EXPECT_EQ(world.gai_conf(), testing::original_gai_conf);
  }
}

// Not run by itself: the engine that the test below kills, started as a process of its own in the namespace.
TEST(EngineNetnsChild, DISABLED_KilledEngine) {
  std::string state_dir, machine_ns;
  {
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    for (std::string arg; std::getline(cmdline, arg, '\0');) {
      if (arg.starts_with("--bm-state-dir=")) state_dir = arg.substr(15);
      if (arg.starts_with("--bm-machine-ns=")) machine_ns = arg.substr(16);
    }
  }
  if (state_dir.empty() || machine_ns.empty()) GTEST_SKIP() << "started without --bm-state-dir";
  // Never in the namespace the test that started this process runs in.
  if (std::to_string(testing::current_netns()) == machine_ns) GTEST_SKIP() << "not inside a test namespace";
  sys::SystemPaths paths;
  paths.state_record = std::filesystem::path(state_dir) / "run" / "capture-state.json";
  paths.gai_conf = std::filesystem::path(state_dir) / "gai.conf";
  paths.resolvectl = std::filesystem::path(state_dir) / "no-resolvectl";
  rt::Runtime runtime(2, 2);
  auto links = std::make_shared<net::LinkRegistry>();
  auto router = std::make_shared<net::Router>(links, net::RouterSettings{});
  auto started = [&]() -> asio::awaitable<std::optional<Result<Engine>>> {
    co_return co_await Engine::start({}, links, router, system_engine(runtime.executor(), paths).value(),
                                     {runtime.executor(), runtime.blocking_pool()});
  };
  std::optional<Result<Engine>> engine = rt::block_on(runtime, started());
  ASSERT_TRUE(*engine) << (*engine).error().message();
  std::printf("engine-running\n");
  std::fflush(stdout);
  for (;;) ::pause();  // until the test kills this process
}

TEST_F(EngineNetns, AKilledEnginesLeftoversAreRemovedByTheNextStart) {
  EngineWorld world({.tag = "enkl", .uplinks = 1});
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto child = world.topology.client().spawn({self, "--gtest_also_run_disabled_tests",
                                              "--gtest_filter=EngineNetnsChild.DISABLED_KilledEngine",
                                              "--bm-state-dir=" + world.paths.gai_conf.parent_path().string(),
                                              "--bm-machine-ns=" + std::to_string(testing::machine_netns())});
  ASSERT_TRUE(child->wait_for_output("engine-running", 30s)) << child->output();
  EXPECT_TRUE(world.capture_routes_present());
  child->signal(SIGKILL);
  ASSERT_TRUE(child->wait(10s).has_value());
  EXPECT_EQ(world.rp_filter(), "2\n");
  EXPECT_NE(world.gai_conf(), testing::original_gai_conf);

  // The next start finds what the killed one left and puts it back before it makes its own changes, so a stop
  // ends with the machine's own settings.
  brindlemoor::testing::CaptureLogger logger;
  ASSERT_EQ(world.start(), std::nullopt);
  EXPECT_TRUE(world.capture_routes_present());
  world.stop();
  EXPECT_FALSE(world.capture_routes_present());
  EXPECT_EQ(world.rp_filter(), "1\n");
  EXPECT_EQ(world.gai_conf(), testing::original_gai_conf);
}

TEST_F(EngineNetns, WithIpv6CaptureOffAnIpv6ConnectIsRefusedAtOnce) {
  EngineWorld world({.tag = "en6"});
  net::RouterSettings settings;
  settings.ipv4_only = true;
  world.router->apply_settings(settings);
  ServerHost servers(world.topology.world());
  const auto server = servers.tcp_echo(server6, 0);
  ASSERT_EQ(world.start(), std::nullopt);

  const auto connected = world.topology.client().run(
      [&] { return brindlemoor::testing::tcp_connect(server6, server.port(), 3s); });
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(), ECONNREFUSED);
  EXPECT_EQ(server.stats().connections, 0u);
}

TEST_F(EngineNetns, WithIpv6SwitchedOffTheEngineCapturesIpv4Only) {
  EngineWorld world({.tag = "en6off", .ipv6 = false});
  world.topology.client().set_sysctl("net/ipv6/conf/all/disable_ipv6", "1");
  ServerHost servers(world.topology.world());
  const auto echo = servers.tcp_echo(server4, 0);
  ASSERT_EQ(world.start(), std::nullopt);
  EXPECT_FALSE(world.engine->captures_ipv6());
  EXPECT_TRUE(world.capture_routes_present());

  auto fd =
      world.topology.client().run([&] { return brindlemoor::testing::tcp_connect(server4, echo.port()); });
  ASSERT_TRUE(fd);
  EXPECT_EQ(brindlemoor::testing::echo_round_trip(fd->get(), "v4"), "v4");
  world.stop();
  EXPECT_FALSE(world.capture_routes_present());
}

class EngineTraffic : public EngineNetns {
 protected:
  void SetUp() override {
    EngineNetns::SetUp();
    if (IsSkipped()) return;
    world.emplace(brindlemoor::testing::TopologyOptions{.tag = "entr"});
    servers.emplace(world->topology.world());
  }
  void TearDown() override {
    if (world) world->stop();
    servers.reset();
    world.reset();
  }

  std::optional<EngineWorld> world;
  std::optional<ServerHost> servers;
};

TEST_F(EngineTraffic, CurlReachesHttpAndTlsServersThroughTheEngine) {
  const auto http = servers->http(server4, 0, 100000);
  ASSERT_EQ(world->start(), std::nullopt);

  const auto got = world->topology.client().exec(
      {"curl", "-sS", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
       "http://" + std::string(server4) + ":" + std::to_string(http.port()) + "/250000"});
  EXPECT_EQ(got.output, "200 250000") << got.output;

  // A TLS server in the world, reached by name through the engine.
  const std::filesystem::path dir = world->paths.gai_conf.parent_path();
  const auto key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
  ASSERT_TRUE(brindlemoor::testing::run_command({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                                 "-keyout", key, "-out", cert, "-subj", "/CN=site.test",
                                                 "-days", "1"})
                  .ok());
  auto tls = world->topology.world().spawn({"openssl", "s_server", "-accept", std::string(server4) + ":8443",
                                            "-cert", cert, "-key", key, "-www", "-quiet"});
  std::string answer;
  ASSERT_TRUE(wait_until(
      [&] {
        const auto r = world->topology.client().exec({"curl", "-sSk", "--max-time", "5", "--resolve",
                                                      "site.test:8443:" + std::string(server4),
                                                      "https://site.test:8443/"});
        answer = r.output;
        return r.ok();
      },
      15s))
      << answer;
  EXPECT_NE(answer.find("s_server"), std::string::npos) << answer;
}

TEST_F(EngineTraffic, ParallelFlowsSpreadOverBothLinksAndStickyKeysKeepASiteOnOne) {
  // A web port, so that flows are sniffed for their host.
  const auto http = servers->http(server4, 8080, 2000);
  ASSERT_EQ(world->start(), std::nullopt);
  const std::string url = "http://" + std::string(server4) + ":" + std::to_string(http.port()) + "/200000";

  auto fetch_all = [&](int count, const std::vector<std::string>& extra) {
    std::vector<std::unique_ptr<brindlemoor::testing::Process>> running;
    for (int i = 0; i < count; ++i) {
      std::vector<std::string> argv = {brindlemoor::testing::tool_path("ip"),
                                       "netns",
                                       "exec",
                                       world->topology.client().name(),
                                       "curl",
                                       "-sS",
                                       "--max-time",
                                       "20",
                                       "-o",
                                       "/dev/null"};
      argv.insert(argv.end(), extra.begin(), extra.end());
      argv.push_back(url);
      running.push_back(std::make_unique<brindlemoor::testing::Process>(argv));
    }
    for (auto& p : running) EXPECT_EQ(p->wait(30s), 0) << p->output();
  };
  auto links_used = [&](std::size_t from) {
    std::set<int> used;
    const auto peers = http.stats().peers;
    for (std::size_t i = from; i < peers.size(); ++i) used.insert(uplink_of(*world, peers[i]));
    return used;
  };

  fetch_all(8, {});
  EXPECT_EQ(links_used(0), (std::set<int>{1, 2}));

  // The engine waits a fixed while for a flow's first bytes to find its host; a request that a busy machine
  // delays past it leaves its flow keyed by its address and balanced like any other. Only the flows keyed by
  // the host show whether the site stays on one link: the connections are held open, each sending its
  // request right after its connect, until the engine has dialled them all, and the flow table tells their
  // keys and links. Batches are added until two flows were keyed (the first on an idle machine).
  net::RouterSettings sticky;
  sticky.sticky = true;
  world->router->apply_settings(sticky);
  const std::string request = "GET /200000 HTTP/1.1\r\nHost: www.shop.example.co.uk\r\n\r\n";
  std::vector<brindlemoor::testing::Fd> held;
  std::vector<std::shared_ptr<Flow>> keyed;
  ASSERT_TRUE(wait_until([&] { return world->engine->flows()->len() == 0; }, 10s))
      << world->engine->flows()->len() << " flows of the fetches still open";
  for (int batch = 0; batch < 5 && keyed.size() < 2; ++batch) {
    for (int i = 0; i < 8; ++i) {
      auto fd = world->topology.client().run([&]() -> std::expected<brindlemoor::testing::Fd, int> {
        auto connected = brindlemoor::testing::tcp_connect(server4, http.port());
        if (connected && ::send(connected->get(), request.data(), request.size(), MSG_NOSIGNAL) < 0)
          return std::unexpected(errno);
        return connected;
      });
      ASSERT_TRUE(fd) << std::strerror(fd.error());
      held.push_back(std::move(*fd));
    }
    std::vector<std::shared_ptr<Flow>> flows;
    ASSERT_TRUE(wait_until(
        [&] {
          flows = world->engine->flows()->snapshot();
          return flows.size() == held.size() &&
                 std::ranges::all_of(flows, [](const auto& f) { return f->link.get() != nullptr; });
        },
        10s))
        << flows.size() << " flows of " << held.size();
    keyed.clear();
    for (const auto& flow : flows) {
      const std::string* host = flow->host.get();
      if (host && *host == "www.shop.example.co.uk") keyed.push_back(flow);
    }
  }
  ASSERT_GE(keyed.size(), 2u) << "flows keyed by their host, of " << held.size();
  for (const auto& flow : keyed)
    EXPECT_EQ(*flow->link.get(), *keyed.front()->link.get()) << "a flow of the site on another link";
}

TEST_F(EngineTraffic, TheServerNameOfAClientHelloBecomesTheFlowsHostAndRoutingKey) {
  const auto echo = servers->tcp_echo(server4, 443);
  net::RouterSettings sticky;
  sticky.sticky = true;
  world->router->apply_settings(sticky);
  ASSERT_EQ(world->start(), std::nullopt);

  auto fd =
      world->topology.client().run([&] { return brindlemoor::testing::tcp_connect(server4, echo.port()); });
  ASSERT_TRUE(fd);
  const auto hello = client_hello("www.shop.example.co.uk");
  const std::string sent(hello.begin(), hello.end());
  EXPECT_EQ(brindlemoor::testing::echo_round_trip(fd->get(), sent), sent);

  const auto flows = world->engine->flows()->snapshot();
  ASSERT_EQ(flows.size(), 1u);
  ASSERT_NE(flows[0]->host.get(), nullptr);
  EXPECT_EQ(*flows[0]->host.get(), "www.shop.example.co.uk");
  ASSERT_NE(flows[0]->link.get(), nullptr);
  EXPECT_EQ(world->router->sticky().lookup("example.co.uk"), *flows[0]->link.get());
}

TEST_F(EngineTraffic, ExchangesOfEverySizeFollowOneAnotherWholeOnOneConnection) {
  // The relay reads an answer in one go or in several; one that emptied the socket is followed by a wait
  // rather than another read, and every later answer must still come, whole and in order.
  const auto echo = servers->tcp_echo(server4, 0);
  ASSERT_EQ(world->start(), std::nullopt);
  auto fd =
      world->topology.client().run([&] { return brindlemoor::testing::tcp_connect(server4, echo.port()); });
  ASSERT_TRUE(fd);
  const std::size_t sizes[] = {1, 64, 1, 1400, 1500, 4000, 70000, 2, 200000, 64, 1};
  for (int round = 0; round < 3; ++round) {
    for (const std::size_t size : sizes) {
      std::string sent(size, '\0');
      for (std::size_t i = 0; i < size; ++i) sent[i] = static_cast<char>('a' + (i + size + round) % 26);
      EXPECT_EQ(brindlemoor::testing::echo_round_trip(fd->get(), sent, 10s), sent)
          << size << " bytes in round " << round;
    }
  }
}

TEST_F(EngineTraffic, ALinkThatGoesDownHasItsFlowsClosedAndNewFlowsTakeTheOther) {
  const auto echo = servers->tcp_echo(server4, 0);
  ASSERT_EQ(world->start(), std::nullopt);

  auto fd =
      world->topology.client().run([&] { return brindlemoor::testing::tcp_connect(server4, echo.port()); });
  ASSERT_TRUE(fd);
  EXPECT_EQ(brindlemoor::testing::echo_round_trip(fd->get(), "before"), "before");
  ASSERT_TRUE(echo.wait_for([](const auto& s) { return s.connections == 1; }, 3s));
  const int lost = uplink_of(*world, echo.stats().peers[0]);
  ASSERT_NE(lost, 0);
  const auto link = net::find_link(*world->links, world->topology.uplink(lost).name);
  link->health.lock()->state = net::HealthState::Down;

  // The reaper closes the flow within about a second (well before the read's limit, which would show as
  // EAGAIN), and the application learns that its connection broke rather than ended.
  char byte;
  timeval tv{5, 0};
  ::setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const ssize_t got = ::recv(fd->get(), &byte, 1, 0);
  const int error = got < 0 ? errno : 0;
  EXPECT_EQ(got, -1);
  EXPECT_EQ(error, ECONNRESET);

  auto again =
      world->topology.client().run([&] { return brindlemoor::testing::tcp_connect(server4, echo.port()); });
  ASSERT_TRUE(again);
  EXPECT_EQ(brindlemoor::testing::echo_round_trip(again->get(), "after"), "after");
  ASSERT_TRUE(echo.wait_for([](const auto& s) { return s.connections == 2; }, 3s));
  EXPECT_EQ(uplink_of(*world, echo.stats().peers[1]), 3 - lost);
}

// A server that accepts connections and never reads from them, as a busy or stuck one; it counts the
// connections still open, those whose far end has neither ended nor reset them.
class StuckServer {
 public:
  explicit StuckServer(const brindlemoor::testing::Netns& ns) {
    listener_ = ns.run([] {
      brindlemoor::testing::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      // A small window: the client's bytes soon fill it.
      const int small = 4096;
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      ::inet_pton(AF_INET, std::string(server4).c_str(), &at.sin_addr);
      if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd.get(), 16) != 0)
        return brindlemoor::testing::Fd();
      return fd;
    });
  }
  std::uint16_t port() const {
    sockaddr_in at{};
    socklen_t len = sizeof at;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&at), &len);
    return ntohs(at.sin_port);
  }
  // Accepts one connection within 3 s.
  bool accept_one() {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, 3000) != 1) return false;
    accepted_.emplace_back(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return accepted_.back().get() >= 0;
  }
  std::size_t open() const {
    std::size_t open = 0;
    for (const auto& fd : accepted_) {
      pollfd p{fd.get(), POLLRDHUP, 0};
      if (::poll(&p, 1, 0) == 0) ++open;
    }
    return open;
  }

 private:
  brindlemoor::testing::Fd listener_;
  std::vector<brindlemoor::testing::Fd> accepted_;
};

// Writes to `fd` until nothing more goes for a moment: every buffer between it and a peer that does not read
// is full.
void write_until_full(int fd) {
  const std::vector<char> chunk(65536, 'x');
  for (std::size_t total = 0; total < (64u << 20);) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 300) != 1) return;
    const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    if (n > 0) total += static_cast<std::size_t>(n);
  }
}

// Flows that the engine closes (here the reaper, after their networks went down) close their outbound
// connections at once: a server that does not read, with the client's bytes still queued towards it, learns
// of it within moments instead of keeping the connections open until the engine stops.
TEST_F(EngineTraffic, FlowsTheEngineClosesEndTheirServersSideAtOnce) {
  StuckServer stuck(world->topology.world());
  const auto echo = servers->tcp_echo(server4, 0);
  ASSERT_EQ(world->start(), std::nullopt);

  constexpr std::size_t connections = 4;
  std::vector<brindlemoor::testing::Fd> clients;
  for (std::size_t i = 0; i < connections; ++i) {
    auto fd = world->topology.client().run(
        [&] { return brindlemoor::testing::tcp_connect(server4, stuck.port()); });
    ASSERT_TRUE(fd);
    ASSERT_TRUE(stuck.accept_one());
    clients.push_back(std::move(*fd));
  }
  for (const auto& fd : clients) write_until_full(fd.get());
  // Idle connections, whose server reads, end as well.
  auto idle =
      world->topology.client().run([&] { return brindlemoor::testing::tcp_connect(server4, echo.port()); });
  ASSERT_TRUE(idle);
  EXPECT_EQ(brindlemoor::testing::echo_round_trip(idle->get(), "idle"), "idle");
  ASSERT_EQ(stuck.open(), connections);
  ASSERT_EQ(world->engine->flows()->len(), connections + 1);

  for (int k = 1; k <= world->topology.uplink_count(); ++k)
    net::find_link(*world->links, world->topology.uplink(k).name)->health.lock()->state =
        net::HealthState::Down;
  EXPECT_TRUE(wait_until([&] { return stuck.open() == 0; }, 10s)) << stuck.open() << " still open";
  EXPECT_TRUE(echo.wait_for([](const auto& s) { return s.closed == 1; }, 10s));
  EXPECT_TRUE(wait_until([&] { return world->engine->flows()->len() == 0; }));
}

TEST_F(EngineTraffic, ShortConnectionsThatTheApplicationClosesFirstDoNotRunOutOfPorts) {
  // A narrow range of local ports. Every connection that the application closes first is closed first by the
  // engine too, which keeps its outbound port in TIME_WAIT for a minute.
  world->topology.client().set_sysctl("net/ipv4/ip_local_port_range", "40000 40029");
  std::vector<brindlemoor::testing::Server> echoes;
  for (int i = 0; i < 4; ++i) echoes.push_back(servers->tcp_echo(server4, 0));
  ASSERT_EQ(world->start(), std::nullopt);

  // More connections than both links have ports, spread over destinations that each stay within the range.
  constexpr int connections = 100;
  const int failed = world->topology.client().run([&] {
    int failures = 0;
    for (int i = 0; i < connections; ++i) {
      const auto& echo = echoes[static_cast<std::size_t>(i) % echoes.size()];
      auto fd = brindlemoor::testing::tcp_connect(server4, echo.port());
      if (!fd || brindlemoor::testing::echo_round_trip(fd->get(), "x") != "x") ++failures;
    }  // the application's socket closes first
    return failures;
  });
  EXPECT_EQ(failed, 0) << "of " << connections;
}

TEST_F(EngineTraffic, MulticastAndBroadcastLeaveThroughTheMachinesOwnInterface) {
  // The world listens on the default uplink's far end for SSDP's group and for broadcasts.
  const std::string world_if = world->topology.uplink(1).world_name;
  brindlemoor::testing::Fd listener = world->topology.world().run([&] {
    brindlemoor::testing::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(1900);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
      return brindlemoor::testing::Fd();
    ip_mreqn group{};
    ::inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
    group.imr_ifindex = static_cast<int>(::if_nametoindex(world_if.c_str()));
    if (::setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
      return brindlemoor::testing::Fd();
    }
    return fd;
  });
  ASSERT_TRUE(listener);
  ASSERT_EQ(world->start(), std::nullopt);

  // An application that names no interface, as SSDP and mDNS clients often do.
  world->topology.client().run([&] {
    brindlemoor::testing::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(41900);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    for (const char* to : {"239.255.255.250", "255.255.255.255"}) {
      sockaddr_in target{};
      target.sin_family = AF_INET;
      target.sin_port = htons(1900);
      ::inet_pton(AF_INET, to, &target.sin_addr);
      EXPECT_EQ(
          ::sendto(fd.get(), to, std::strlen(to), 0, reinterpret_cast<sockaddr*>(&target), sizeof target),
          static_cast<ssize_t>(std::strlen(to)))
          << to;
    }
  });

  // Both arrive straight from the application's own socket (its port), not relayed by the engine.
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    pollfd ready{listener.get(), POLLIN, 0};
    if (::poll(&ready, 1, 3000) != 1) break;
    char text[64] = {};
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const ssize_t n =
        ::recvfrom(listener.get(), text, sizeof text - 1, 0, reinterpret_cast<sockaddr*>(&peer), &len);
    if (n <= 0) break;
    char address[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    seen.insert(fmt::format("{} from {}:{}", text, address, ntohs(peer.sin_port)));
  }
  const std::string from = world->topology.uplink(1).ipv4 + ":41900";
  EXPECT_EQ(seen, (std::set<std::string>{"239.255.255.250 from " + from, "255.255.255.255 from " + from}));
  EXPECT_EQ(world->engine->flows()->len(), 0u) << "no flow was made for them";
}

TEST_F(EngineTraffic, PingIsAnsweredByARealEchoThroughALinkAndOnlyOnce) {
  ASSERT_EQ(world->start(), std::nullopt);
  const auto ping = world->topology.client().exec(
      {"ping", "-n", "-c", "3", "-i", "0.2", "-W", "5", std::string(probe4_a)}, 20s);
  EXPECT_TRUE(ping.ok()) << ping.output;
  EXPECT_NE(ping.output.find("3 received"), std::string::npos) << ping.output;
  // The far end's reply to the engine's echo must not reach the application as well.
  EXPECT_EQ(ping.output.find("DUP!"), std::string::npos) << ping.output;
  EXPECT_EQ(ping.output.find("duplicates"), std::string::npos) << ping.output;
}

// Descriptors the process holds at the moment.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(EngineTraffic, APingFloodHoldsFewDescriptors) {
  // Echoes to this network are never answered, so each one waits its full time.
  world->topology.world().ip({"route", "add", "blackhole", "198.51.100.0/24"});
  ASSERT_EQ(world->start(), std::nullopt);
  const std::size_t before = open_descriptors();

  constexpr int echoes = 2000;
  world->topology.client().run([&] {
    brindlemoor::testing::Fd fd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    ASSERT_TRUE(fd);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    ::inet_pton(AF_INET, "198.51.100.9", &target.sin_addr);
    for (int i = 0; i < echoes; ++i) {
      const EchoTag tag{0x77, 0x01, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
      const auto request = build_echo(8, tag, std::vector<std::uint8_t>(16, 0x61));
      ::sendto(fd.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&target),
               sizeof target);
    }
  });
  // While the echoes wait (4 s each), the engine holds one echo socket per link at most.
  std::size_t most = 0;
  for (int i = 0; i < 10; ++i) {
    most = std::max(most, open_descriptors());
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(most, before + 8) << "descriptors before the flood: " << before;

  // Pings work again once the flood's echoes are over.
  EXPECT_TRUE(wait_until(
      [&] {
        return world->topology.client()
            .exec({"ping", "-n", "-c", "1", "-W", "1", std::string(probe4_a)}, 5s)
            .ok();
      },
      10s));
}

TEST_F(EngineTraffic, ADnsQueryOverUdpIsRelayedAndItsFlowEndsAfterTheAnswer) {
  const auto dns = servers->dns(probe4_b, 53, {"192.0.2.77"});
  ASSERT_EQ(world->start(), std::nullopt);

  const auto answer = world->topology.client().run([&] {
    return brindlemoor::testing::udp_exchange(probe4_b, 53,
                                              {brindlemoor::testing::dns_query(0x4242, "example.test", 1)});
  });
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_GE(answer->size(), 12u);
  EXPECT_EQ((*answer)[0], 0x42);
  EXPECT_EQ((*answer)[1], 0x42);
  EXPECT_EQ(dns.stats().requests, (std::vector<std::string>{"example.test A"}));
  EXPECT_TRUE(wait_until([&] { return world->engine->flows()->len() == 0; }, 3s));
}

}  // namespace
}  // namespace brindlemoor::engine
