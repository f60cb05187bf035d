// The namespace helpers themselves: clean-up on failure, traffic through each uplink, cut paths, link state,
// rate limits and the world's servers.

#include <fmt/format.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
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

#include "support/clients.h"
#include "support/eventually.h"
#include "support/netns.h"
#include "support/servers.h"

namespace brindlemoor::testing {
namespace {

using namespace std::chrono_literals;

// Namespaces made with `ip netns add` appear as files under /run/netns, so any failure of stat,
// not only a missing file, reads as gone.
bool namespace_exists(const std::string& name) {
  struct stat st{};
  return stat(("/run/netns/" + name).c_str(), &st) == 0;
}

// The process is gone (or only a zombie waiting for its parent) within `timeout`, stretched by how busy the
// machine is; it cannot be waited on, as it is not this process's child.
::testing::AssertionResult process_ends(pid_t pid, std::chrono::milliseconds timeout) {
  // Kept outside the condition so the report can show the state seen on the last look, such as
  // "state S".
  std::string state;
  return eventually(
      fmt::format("process {} to end", pid),
      [&] {
        std::ifstream stat_file(fmt::format("/proc/{}/stat", pid));
        std::string pid_text, comm;
        // A failed open or read means /proc has no entry for the pid, so the process was reaped; a
        // zombie (Z) counts as ended too, as only its parent can reap it.
        return !(stat_file >> pid_text >> comm >> state) || state == "Z";
      },
      timeout, [&] { return "state " + state; });
}

// A wait ends as soon as its condition holds; one that runs out names what it waited for, the bound and how
// busy the machine was, and what it saw last; and a condition that must keep holding says when it stopped.
TEST(NetnsSupport, WaitsReportWhatTheyWaitedForAndWhatTheySaw) {
  int looks = 0;
  // The condition is looked at until it first holds and no more: false twice, then true on the
  // third look.
  EXPECT_TRUE(wait_for("the third look", [&] { return ++looks == 3; }, 10s));
  EXPECT_EQ(looks, 3);

  // Runs out after 200 ms stretched for load; its report must name the description, the bound as
  // 0.2 s, the stretched bound with how many cores, and the text from the last argument.
  const Waited never =
      wait_for("a condition that never holds", [] { return false; }, 200ms, [] { return "no"; });
  EXPECT_FALSE(never);
  for (const char* part :
       {"for a condition that never holds (bound 0.2 s, stretched to", "cores)", "seen last: no"})
    EXPECT_NE(never.report.find(part), std::string::npos) << part << " in " << never.report;
  // Never below the bound nor above max_stretch times it: with a max_stretch of 3, patient(1s)
  // lies between 1 s and 3 s.
  EXPECT_GE(patient(1s), 1s);
  EXPECT_LE(patient(1s), std::chrono::milliseconds(static_cast<long>(1000 * max_stretch)));

  // The condition decrements before comparing: 2 > 0 and 1 > 0 hold, then 0 > 0 fails on the third
  // look, so the wait stops long before its 10 s bound.
  int left = 3;
  const Waited stopped =
      holds_throughout("the count", [&] { return --left > 0; }, 10s, [&] { return "zero"; });
  EXPECT_FALSE(stopped);
  EXPECT_NE(stopped.report.find("the count stopped after"), std::string::npos) << stopped.report;
  EXPECT_TRUE(holds_throughout("a condition that holds", [] { return true; }, 50ms));
}

TEST(NetnsSupport, EnvironmentHasEverythingNamespaceTestsNeed) {
  // Any returned text fails the comparison and is printed with it.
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
  // The shell prints the background sleep's pid via $!; atoi yields 0 for output without a number,
  // which the positive check later catches.
  failed_namespace_child = std::atoi(started.output.c_str());
  ASSERT_TRUE(namespace_exists(ns.name()));
  // FAIL() returns from here with ns still in scope, so the namespace is torn down by its
  // destructor during a failing return.
  FAIL() << "failing on purpose with the namespace alive";
}

TEST(NetnsSupport, NamespaceAndItsProcessesGoWhenATestFailsMidway) {
  // Passes only if the statement raises exactly one fatal failure whose message contains the text,
  // and keeps that failure from failing this test.
  EXPECT_FATAL_FAILURE(fail_midway_inside_a_namespace(), "failing on purpose");
  ASSERT_FALSE(failed_namespace.empty());
  EXPECT_FALSE(namespace_exists(failed_namespace));
  ASSERT_GT(failed_namespace_child, 0);
  EXPECT_TRUE(process_ends(failed_namespace_child, 5s));
}

TEST(NetnsSupport, NamespacesOfADeadTestProcessAreSweptAway) {
  // A pid that surely belongs to nobody any more: a child that has exited and been reaped.
  pid_t dead = fork();
  // _exit skips atexit handlers and the stdio buffers copied from the parent, so the child prints
  // nothing twice.
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  waitpid(dead, nullptr, 0);
  // Each name embeds a pid, the reaped child's or this process's; the sweep is expected to remove
  // only the namespace whose pid no process holds.
  const std::string stale = fmt::format("bmstale-{}-0", dead);
  const std::string alive = fmt::format("bmalive-{}-0", getpid());
  ASSERT_TRUE(run_command({"ip", "netns", "add", stale}).ok());
  ASSERT_TRUE(run_command({"ip", "netns", "add", alive}).ok());

  remove_stale_namespaces();

  EXPECT_FALSE(namespace_exists(stale));
  EXPECT_TRUE(namespace_exists(alive)) << "a namespace of a living process was swept";
  // Both deletes run whatever the checks found, so neither namespace outlives the test; their
  // results are ignored.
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
  // Declared after topology_, so built after it and destroyed before it, while the world namespace
  // still exists.
  ServerHost world_servers_{topology_.world()};
};

TEST_F(TopologyTest, ConnectionsLeaveThroughTheChosenUplink) {
  auto echo = world_servers_.tcp_echo("::");
  struct Case {
    int uplink;  // 0: not pinned, the default route decides
    std::string_view host;
    std::string expected_peer;
  };
  // Each case adds exactly one connection in order, so the server's peer list is indexed by case
  // number.
  const std::vector<Case> cases{
      {1, server4, topology_.uplink(1).ipv4},  {2, server4, topology_.uplink(2).ipv4},
      {1, server6, topology_.uplink(1).ipv6},  {2, server6, topology_.uplink(2).ipv6},
      {0, server4, topology_.uplink(1).ipv4},  // up1 has the lowest metric
      {2, probe4_b, topology_.uplink(2).ipv4}, {1, probe6_a, topology_.uplink(1).ipv6},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(fmt::format("via up{} to {}", c.uplink, c.host));
    const Uplink* via = c.uplink == 0 ? nullptr : &topology_.uplink(c.uplink);
    // Runs on a thread in the client namespace; a failed connect returns the error text instead of
    // the echo, which then shows in the mismatch.
    std::string echoed = topology_.client().run([&] {
      auto conn = tcp_connect(c.host, echo.port(), 3s, via);
      return conn ? echo_round_trip(conn->get(), "hello") : std::string(std::strerror(conn.error()));
    });
    EXPECT_EQ(echoed, "hello");
    // Index i is read only once i + 1 peers are recorded, within 3 s.
    ASSERT_TRUE(echo.wait_for([&](const ServerStats& s) { return s.peers.size() > i; }, 3s));
    EXPECT_EQ(echo.stats().peers[i], c.expected_peer);
  }
}

TEST_F(TopologyTest, ProbeHostsAnswerPingsAndTheWorldHasNoWayOut) {
  for (auto host : {probe4_a, probe4_b, probe6_a, probe6_b}) {
    for (const char* via : {"up1", "up2"}) {
      // -I pins each ping to an uplink device and -W 3 bounds its wait in seconds, so every probe
      // must answer through both uplinks.
      auto ping = topology_.client().exec({"ping", "-c", "1", "-W", "3", "-I", via, std::string(host)});
      EXPECT_TRUE(ping.ok()) << host << " via " << via << ": " << ping.output;
    }
  }
  for (const char* family : {"-4", "-6"}) {
    // Empty output means the world namespace has no default route in that family.
    auto routes = run_command({"ip", "-n", topology_.world().name(), family, "route", "show", "default"});
    EXPECT_TRUE(routes.ok());
    EXPECT_EQ(routes.output, "") << family;
  }
}

TEST_F(TopologyTest, CutPathStopsTrafficBothWaysUntilRestored) {
  auto echo = world_servers_.tcp_echo("::");
  auto attempt = [&](int k, std::string_view host) {
    return topology_.client().run(
        [&] { return tcp_connect(host, echo.port(), 500ms, &topology_.uplink(k)).has_value(); });
  };

  topology_.cut(1);
  EXPECT_FALSE(attempt(1, server4));
  EXPECT_FALSE(attempt(1, server6));
  // Nothing reached the server, so the cut also drops traffic leaving the client, not only the
  // replies.
  EXPECT_EQ(echo.stats().connections, 0u) << "the world heard from a cut uplink";
  EXPECT_TRUE(attempt(2, server4)) << "cutting up1 touched up2";

  topology_.restore(1);
  EXPECT_TRUE(attempt(1, server4));
  EXPECT_TRUE(attempt(1, server6));
}

TEST_F(TopologyTest, DownedLinkComesBackWithItsRoutes) {
  auto echo = world_servers_.tcp_echo("::");
  auto connect_ok = [&](const Uplink* via, std::string_view host) {
    return topology_.client().run([&] { return tcp_connect(host, echo.port(), 500ms, via).has_value(); });
  };

  topology_.set_up(1, false);
  EXPECT_FALSE(connect_ok(&topology_.uplink(1), server4));
  EXPECT_TRUE(connect_ok(nullptr, server4));  // the default route of up2 takes over
  topology_.set_up(1, true);
  for (auto host : {server4, server6}) EXPECT_TRUE(connect_ok(&topology_.uplink(1), host)) << host;
  ASSERT_TRUE(connect_ok(nullptr, server4));
  // Four successes so far: the unpinned connect while up1 was down, the two pinned ones and the
  // unpinned one just made; the failed pinned attempt added none.
  ASSERT_TRUE(echo.wait_for([](const ServerStats& s) { return s.peers.size() == 4; }, 3s));
  // That last connect was unpinned, so its arriving from up1's IPv4 address shows up1's default
  // route is back.
  EXPECT_EQ(echo.stats().peers.back(), topology_.uplink(1).ipv4) << "up1's lower metric did not come back";

  topology_.set_carrier(2, false);
  // "down" rather than "lowerlayerdown" when the peer's index in its namespace happens to equal the link's
  // own.
  EXPECT_TRUE(topology_.wait_for_operstate(2, {"lowerlayerdown", "down"}));
  topology_.set_carrier(2, true);
  EXPECT_TRUE(topology_.wait_for_operstate(2, {"up"}));

  topology_.remove(2);
  // A removed uplink reads "absent", and removing up2 must leave up1 up.
  EXPECT_TRUE(topology_.wait_for_operstate(2, {"absent"}));
  EXPECT_TRUE(topology_.wait_for_operstate(1, {"up"}));

  const auto& added = topology_.add_uplink(false);
  // Named up3 though up2 is gone: uplink numbers are not reused.
  EXPECT_EQ(added.name, "up3");
  EXPECT_TRUE(connect_ok(&added, server4));
}

TEST_F(TopologyTest, RateLimitHoldsTransfersNearTheRate) {
  static constexpr std::uint64_t link_rate = 40'000'000;      // bit/s
  static constexpr std::uint64_t transfer_bytes = 5'000'000;  // about a second at the rate
  topology_.set_rate(1, link_rate);
  auto source = world_servers_.tcp_source(server4, 0, transfer_bytes);
  auto sink = world_servers_.tcp_sink(server4);

  auto download = [&] {
    return topology_.client().run([&] {
      auto conn = tcp_connect(server4, source.port(), 3s, &topology_.uplink(1));
      if (!conn) return std::uint64_t{0};
      auto got = receive_pattern(conn->get());
      // A failed connect, a damaged pattern or a receive error all give 0, so the exact-size check
      // below fails.
      return got.intact && got.error == 0 ? got.bytes : 0;
    });
  };
  auto upload = [&] {
    bool sent = topology_.client().run([&] {
      auto conn = tcp_connect(server4, sink.port(), 3s, &topology_.uplink(1));
      // Shutting down the write side ends the stream, so the sink sees the connection close after
      // the last byte.
      return conn && send_pattern(conn->get(), transfer_bytes) == 0 && shutdown(conn->get(), SHUT_WR) == 0;
    });
    // The sink's byte count is read only once it has counted one closed connection within 30 s;
    // otherwise the upload counts as 0.
    return sent && sink.wait_for([](const ServerStats& s) { return s.closed == 1; }, 30s)
               ? sink.stats().bytes_received
               : 0;
  };

  const std::vector<std::pair<const char*, std::function<std::uint64_t()>>> transfers{{"download", download},
                                                                                      {"upload", upload}};
  for (const auto& [direction, transfer] : transfers) {
    const auto before1 = topology_.counters(1);
    const auto before2 = topology_.counters(2);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(transfer(), transfer_bytes) << direction;
    // The kernel's own counters agree on where the bytes went.
    const auto after1 = topology_.counters(1);
    const auto after2 = topology_.counters(2);
    const bool down = std::string_view(direction) == "download";
    // A download arrives as received bytes on up1 and an upload leaves as sent bytes; at least the
    // payload, since headers count too.
    EXPECT_GE(down ? after1.rx_bytes - before1.rx_bytes : after1.tx_bytes - before1.tx_bytes, transfer_bytes);
    // Up2 may carry under 1 % of the transfer, 50,000 bytes, which leaves room for stray traffic.
    EXPECT_LT(after2.rx_bytes + after2.tx_bytes - before2.rx_bytes - before2.tx_bytes, transfer_bytes / 100);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Timed over the whole transfer, connecting included: 5,000,000 bytes in 1.25 s gives
    // 32,000,000 bit/s.
    const double rate = static_cast<double>(transfer_bytes) * 8 / seconds;
    RecordProperty(fmt::format("{}_bits_per_second", direction), fmt::format("{:.0f}", rate));
    std::printf("%s through a %.0f Mbit/s limit: %.1f Mbit/s\n", direction, link_rate / 1e6, rate / 1e6);
    // Generous: the limit must bite (an unlimited veth moves gigabits), nothing tighter.
    EXPECT_LT(rate, 2.0 * link_rate) << direction;
  }
}

// One UDP exchange from the client namespace; empty on silence or failure.
std::vector<std::uint8_t> exchange(const Netns& client, std::string_view host, std::uint16_t port,
                                   const std::vector<std::vector<std::uint8_t>>& payloads) {
  return client.run([&] { return udp_exchange(host, port, payloads).value_or(std::vector<std::uint8_t>{}); });
}

TEST_F(TopologyTest, WorldServersAnswer) {
  // HTTP to a real client.
  auto http = world_servers_.http(server4, 0, 1000);
  // A numeric path asks for that many bytes and / for the size given to the server, so curl must
  // report 200 and exactly that size.
  for (auto [path, size] : {std::pair{"/123457", "123457"}, std::pair{"/", "1000"}}) {
    auto curl =
        topology_.client().exec({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
                                 fmt::format("http://{}:{}{}", server4, http.port(), path)});
    EXPECT_EQ(curl.output, fmt::format("200 {}", size)) << path;
  }
  EXPECT_EQ(http.stats().requests.front(), "GET /123457 HTTP/1.1");

  // UDP echo.
  auto udp = world_servers_.udp_echo(probe4_b);
  std::vector<std::uint8_t> ping{1, 2, 3, 4, 5};
  EXPECT_EQ(exchange(topology_.client(), probe4_b, udp.port(), {ping}), ping);

  // DNS: A answered with the IPv4 entries, AAAA with the IPv6 ones, garbage dropped.
  auto dns = world_servers_.dns(probe4_a, 0, {"203.0.113.10", "2001:db8:ffff::10"});
  auto a = exchange(topology_.client(), probe4_a, dns.port(), {dns_query(0x1234, "example.test", 1)});
  // Query types 1 and 28 are A and AAAA. Header 12 bytes, question 18 (14 for the name
  // example.test, 4 for type and class), answer at least 16: a 2-byte name pointer, 10 bytes of
  // type, class, TTL and length, and the 4 address bytes.
  ASSERT_GE(a.size(), 12u + 18 + 16);
  EXPECT_EQ(a[0], 0x12);
  EXPECT_EQ(a[1], 0x34);
  // The high bit of the third byte is the response flag, and the eighth byte is the low byte of
  // the answer count.
  EXPECT_EQ(a[2] & 0x80, 0x80) << "not marked as a response";
  EXPECT_EQ(a[7], 1) << "answer count";
  EXPECT_EQ(std::vector<std::uint8_t>(a.end() - 4, a.end()), (std::vector<std::uint8_t>{203, 0, 113, 10}));
  auto aaaa = exchange(topology_.client(), probe4_a, dns.port(), {dns_query(7, "example.test", 28)});
  // Exactly one AAAA answer after the same header and question: 2 + 10 + 16 bytes, 58 in all.
  ASSERT_EQ(aaaa.size(), 12u + 18 + 28);
  EXPECT_EQ(aaaa[aaaa.size() - 1], 0x10);
  // Garbage first, then a query: the first answer is the query's (the server handles datagrams in order).
  auto after_garbage = exchange(topology_.client(), probe4_a, dns.port(),
                                {{0xde, 0xad},
                                 {0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1},
                                 dns_query(0x4321, "example.test", 1)});
  ASSERT_GE(after_garbage.size(), 2u);
  // A first byte of 0x43 belongs to the query's id, so neither earlier datagram got a reply.
  EXPECT_EQ(after_garbage[0], 0x43) << "a malformed query or a response was answered";
  // Only the three well-formed queries are logged; the ignored datagrams leave no entry.
  EXPECT_EQ(dns.stats().requests,
            (std::vector<std::string>{"example.test A", "example.test AAAA", "example.test A"}));
}

TEST_F(TopologyTest, TesthostCommandServesWhatItIsAsked) {
  // Each flag names an address and port to serve on, plus for --http the body size and for --dns
  // the answer, both checked below.
  auto host = topology_.world().spawn({BM_TESTHOST, "--http", "203.0.113.10:8080:4242", "--echo",
                                       "[2001:db8:ffff::10]:7", "--dns", "8.8.8.8:53:198.51.100.1"});
  // Its servers are used only after it prints "ready", within a 5 s bound stretched for load.
  ASSERT_TRUE(host->wait_for_output("ready\n", patient(5s))) << host->output();
  auto curl = topology_.client().exec(
      {"curl", "-sS", "-o", "/dev/null", "-w", "%{size_download}", "http://203.0.113.10:8080/"});
  EXPECT_EQ(curl.output, "4242");
  EXPECT_EQ(topology_.client().run([] {
    auto conn = tcp_connect(server6, 7);
    return conn ? echo_round_trip(conn->get(), "six") : "";
  }),
            "six");
  auto answer = exchange(topology_.client(), probe4_b, 53, {dns_query(1, "a.test", 1)});
  ASSERT_GE(answer.size(), 4u);
  EXPECT_EQ(std::vector<std::uint8_t>(answer.end() - 4, answer.end()),
            (std::vector<std::uint8_t>{198, 51, 100, 1}));
  host->signal(SIGTERM);
  EXPECT_EQ(host->wait(patient(5s)), 0);

  for (auto bad : {std::vector<std::string>{BM_TESTHOST, "--http", "203.0.113.10:80"},
                   std::vector<std::string>{BM_TESTHOST, "--echo", "[::1:7"},
                   std::vector<std::string>{BM_TESTHOST, "--sink", "203.0.113.10:70000"},
                   std::vector<std::string>{BM_TESTHOST, "--bogus", "203.0.113.10:1"}}) {
    // Each exits with 2: a missing field, an unclosed bracket, a port above 65535 and an unknown
    // flag.
    EXPECT_EQ(topology_.world().exec(bad).exit_code, 2) << bad[1] << " " << bad[2];
  }
  auto taken = topology_.world().exec({BM_TESTHOST, "--echo", "192.0.2.55:7"});
  // A server that cannot start on its address exits with 1, apart from 2 for bad arguments, and
  // its output names the address.
  EXPECT_EQ(taken.exit_code, 1);
  EXPECT_NE(taken.output.find("192.0.2.55"), std::string::npos) << taken.output;
}

TEST_F(TopologyTest, ServerOnAnAddressTheWorldLacksIsReported) {
  EXPECT_THROW(world_servers_.tcp_echo("192.0.2.200"), NetnsError);
}

TEST(NetnsSupport, BackgroundProcessIsWatchedAndStopped) {
  Netns ns("proc");
  // exec replaces the shell, so the signal below reaches sleep itself.
  auto process = ns.spawn({"sh", "-c", "echo ready; exec sleep 600"});
  EXPECT_TRUE(process->wait_for_output("ready", patient(5s)));
  EXPECT_FALSE(process->wait(50ms).has_value());
  process->signal(SIGTERM);
  // Death by a signal reads as 128 plus the signal's number, as in shells.
  EXPECT_EQ(process->wait(patient(5s)), 128 + SIGTERM);

  auto slow = run_command({"sleep", "600"}, 100ms);
  // A command that outlives its 100 ms limit reports -1.
  EXPECT_EQ(slow.exit_code, -1);
  // Standard output and standard error are gathered into one text in the order written.
  EXPECT_EQ(run_command({"sh", "-c", "echo out; echo err >&2; exit 3"}).output, "out\nerr\n");
  EXPECT_EQ(run_command({"sh", "-c", "exit 3"}).exit_code, 3);
}

TEST(NetnsSupport, EtcCopyCoversTheHostFileOnlyInside) {
  auto read = [](const std::string& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
  };
  const std::string host_before = read("/etc/gai.conf");
  std::string copy;
  {
    Netns ns("etc");
    ns.set_etc_file("gai.conf", "precedence ::ffff:0:0/96 100\n");
    copy = ns.etc_file_path("gai.conf");
    // A thread run inside and a process started inside both see the copy at /etc/gai.conf.
    EXPECT_EQ(ns.run([&] { return read("/etc/gai.conf"); }), "precedence ::ffff:0:0/96 100\n");
    EXPECT_EQ(ns.exec({"cat", "/etc/gai.conf"}).output, "precedence ::ffff:0:0/96 100\n");
    // Code inside rewrites the file in place; the change lands in the copy.
    ns.run([] { std::ofstream("/etc/gai.conf", std::ios::trunc) << "changed\n"; });
    EXPECT_EQ(read(copy), "changed\n");
    // A name leaving /etc and one with no host file to cover are both refused.
    EXPECT_THROW(ns.set_etc_file("../passwd", "x"), NetnsError);
    EXPECT_THROW(ns.set_etc_file("no-such-file-here", "x"), NetnsError);
  }
  // Once ns is destroyed the host file is unchanged and the copy is deleted.
  EXPECT_EQ(read("/etc/gai.conf"), host_before);
  EXPECT_FALSE(std::ifstream(copy).is_open()) << "the copy outlived its namespace";
}

}  // namespace
}  // namespace brindlemoor::testing
