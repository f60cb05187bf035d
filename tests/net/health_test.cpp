/*
 * Tests the health checker. probe times TCP connects to a list of targets through one link.
 * check_link turns probe results into a LinkHealth with a state, failure count, latency and IPv6
 * status. health_loop repeats the checks over present links until a watch signal ends it.
 * HealthTest owns the runtime plus one accepting and one refusing IPv4 loopback peer, so a target
 * list chooses success or failure by the endpoint it holds. The loop tests start health_loop as a
 * task and poll the links' LinkHealth values, because the loop reports only through them.
 */
#include "net/health.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "rt/runtime.h"
#include "rt/task.h"
#include "support/capture_logger.h"
#include "support/descriptors_used_up.h"
#include "support/link_fixture.h"
#include "support/loopback_peers.h"

namespace brindlemoor::net {
namespace {

using namespace std::chrono_literals;
using brindlemoor::testing::AcceptingPeer;
using brindlemoor::testing::RefusingPeer;
using brindlemoor::testing::SilentPeer;
using testing::add_link;
using testing::LinkSpec;

const auto local4 = asio::ip::make_address("127.0.0.1");
const auto local6 = asio::ip::make_address("::1");

LinkSpec loopback_link(std::optional<std::string> ipv4, std::optional<std::string> ipv6) {
  return {.id = "lo", .ipv4 = ipv4, .ipv6 = ipv6, .if_index = brindlemoor::testing::loopback_index()};
}

// Polls a condition until it holds or a generous deadline passes.
template <class F>
bool eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class HealthTest : public ::testing::Test {
 protected:
  // Blocks the test thread until the awaitable finishes on the runtime.
  void run(asio::awaitable<void> operation) { rt::block_on(runtime_, std::move(operation)); }

  rt::Runtime runtime_{2, 1};
  AcceptingPeer ok4_{local4};
  RefusingPeer refused4_{local4};
};

TEST_F(HealthTest, ProbeTimesOnlyTheConnectThatSucceeded) {
  SilentPeer silent(local4);
  const auto info = testing::info_of(loopback_link("127.0.0.1", std::nullopt));
  // A silent, a refusing and an accepting target: only the third connect succeeds, and the
  // reported latency must stay under 300 ms, so the silent target's wait is not included.
  const std::vector<asio::ip::tcp::endpoint> targets = {silent.endpoint(), refused4_.endpoint(),
                                                        ok4_.endpoint()};
  // The outer and inner optionals are checked separately: both must hold a value for a timed
  // success.
  ProbeResult latency = std::nullopt;
  run([&]() -> asio::awaitable<void> { latency = co_await probe(info, targets, 300ms); }());
  ASSERT_TRUE(latency.has_value() && latency->has_value());
  EXPECT_LT(**latency, 300u) << "the timed-out first target is not counted";

  // Starts non-empty so the checks below show probe overwrote it: with every target refused, the
  // outer value is present and holds no latency.
  ProbeResult none = 1;
  const std::vector<asio::ip::tcp::endpoint> dead = {refused4_.endpoint()};
  run([&]() -> asio::awaitable<void> { none = co_await probe(info, dead, 300ms); }());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_F(HealthTest, CheckLinkTransitions) {
  const bool have_ipv6 = brindlemoor::testing::ipv6_loopback_available();
  std::optional<AcceptingPeer> ok6;
  std::optional<RefusingPeer> refused6;
  if (have_ipv6) {
    ok6.emplace(local6);
    refused6.emplace(local6);
  }

  struct Case {
    const char* name;
    std::optional<std::string> ipv4, ipv6;
    bool v4_ok, v6_ok;
    LinkHealth before;
    HealthState state;
    std::uint32_t failures;
    bool has_latency;
    bool ipv6_ok;
  };
  const LinkHealth fresh;
  // Starting healths: up with latency 40 and working IPv6, and down with two failures and no
  // latency.
  const LinkHealth up{.latency_ms = 40, .failures = 0, .ipv6_ok = true, .state = HealthState::Up};
  const LinkHealth down{
      .latency_ms = std::nullopt, .failures = 2, .ipv6_ok = false, .state = HealthState::Down};
  // On an Up link, a failed probe and a failed re-probe give Down with 2 failures. A Down link
  // that fails again goes to 3 failures, and one success brings it back Up with 0. An IPv6-only
  // link is judged by its IPv6 target. On dual stack, only the IPv4 result sets the state, and the
  // IPv6 result sets ipv6_ok.
  const std::vector<Case> cases = {
      {"ipv4-only link that answers", "127.0.0.1", std::nullopt, true, true, up, HealthState::Up, 0, true,
       false},
      {"failed probe and failed re-probe", "127.0.0.1", std::nullopt, false, true, up, HealthState::Down, 2,
       false, false},
      {"a down link is not probed again at once", "127.0.0.1", std::nullopt, false, true, down,
       HealthState::Down, 3, false, false},
      {"a down link comes back with one success", "127.0.0.1", std::nullopt, true, false, down,
       HealthState::Up, 0, true, false},
      {"ipv6-only link takes the primary answer", std::nullopt, "::1", false, true, fresh, HealthState::Up, 0,
       true, true},
      {"ipv6-only link that fails", std::nullopt, "::1", false, false, fresh, HealthState::Down, 2, false,
       false},
      {"dual stack with broken ipv6", "127.0.0.1", "::1", true, false, fresh, HealthState::Up, 0, true,
       false},
      {"dual stack with broken ipv4", "127.0.0.1", "::1", false, true, fresh, HealthState::Down, 2, false,
       true},
  };
  for (const auto& c : cases) {
    // IPv6 cases are skipped on hosts without an IPv6 loopback.
    if (c.ipv6 && !have_ipv6) continue;
    auto settings = std::make_shared<HealthSettings>();
    settings->connect_limit = 2s;
    // One target per family, chosen by the case, so the case alone decides each family's result.
    settings->ipv4_targets = {c.v4_ok ? ok4_.endpoint() : refused4_.endpoint()};
    if (have_ipv6) settings->ipv6_targets = {c.v6_ok ? ok6->endpoint() : refused6->endpoint()};

    // A fresh registry per case keeps links from earlier cases out.
    LinkRegistry registry;
    auto link = add_link(registry, loopback_link(c.ipv4, c.ipv6));
    *link->health.lock() = c.before;
    run(check_link(link, settings));

    const LinkHealth after = link->health.get();
    EXPECT_EQ(after.state, c.state) << c.name;
    EXPECT_EQ(after.failures, c.failures) << c.name;
    EXPECT_EQ(after.latency_ms.has_value(), c.has_latency) << c.name;
    EXPECT_EQ(after.ipv6_ok, c.ipv6_ok) << c.name;
  }
}

TEST_F(HealthTest, RunningOutOfDescriptorsIsNotTheLinksFault) {
  auto settings = std::make_shared<HealthSettings>();
  settings->connect_limit = 2s;
  settings->ipv4_targets = {ok4_.endpoint()};
  // Both an Up link and one with a failure already counted must come out unchanged.
  const LinkHealth up{.latency_ms = 40, .failures = 0, .ipv6_ok = false, .state = HealthState::Up};
  const LinkHealth failing{
      .latency_ms = std::nullopt, .failures = 1, .ipv6_ok = false, .state = HealthState::Up};
  for (const LinkHealth& before : {up, failing}) {
    LinkRegistry registry;
    auto link = add_link(registry, loopback_link("127.0.0.1", std::nullopt));
    *link->health.lock() = before;
    brindlemoor::testing::CaptureLogger logger;
    {
      // Every descriptor is taken while check_link runs, so the probe socket cannot be created.
      brindlemoor::testing::DescriptorsUsedUp used_up;
      run(check_link(link, settings));
    }
    EXPECT_EQ(link->health.get(), before) << "the probe that could not be made is not counted";
    bool warned = false;
    for (const auto& r : logger.records()) {
      warned =
          warned || (r.level == log::Level::warn && r.target == "brindlemoor_lib::net::health" &&
                     r.message.starts_with("couldn't check lo: the program has run out of open files ("));
    }
    EXPECT_TRUE(warned) << "the log says what ran out";
  }
}

class HealthLoopTest : public HealthTest {
 protected:
  HealthLoopTest() {
    settings_.ipv4_targets = {ok4_.endpoint()};
    // The IPv6 targets point at the refusing IPv4 peer; the links in these tests have no IPv6
    // address.
    settings_.ipv6_targets = {refused4_.endpoint()};
    settings_.connect_limit = 2s;
    settings_.pause = 1h;  // only the stop signal moves the loop on
  }

  rt::Task<void> start(std::shared_ptr<LinkRegistry> registry, rt::WatchReceiver<bool> stop) {
    // The lambda copies registry and stop and captures this; settings_ belongs to the fixture,
    // which outlives the task in each test.
    return rt::spawn(runtime_.executor(), [=, this] { return health_loop(registry, stop, settings_); });
  }

  bool ended(const rt::Task<void>& task) {
    return eventually([&] { return task.is_finished(); });
  }

  HealthSettings settings_;
};

TEST_F(HealthLoopTest, PassesProbePresentLinksAndFalseStartsTheNextPassEarly) {
  auto registry = std::make_shared<LinkRegistry>();
  auto present = add_link(*registry, loopback_link("127.0.0.1", std::nullopt));
  auto gone = loopback_link("127.0.0.1", std::nullopt);
  gone.present = false;
  auto absent = add_link(*registry, gone);
  // stop is the sending end; signal is the receiver handed to the loop.
  auto [stop, signal] = rt::watch(false);
  auto task = start(registry, signal);

  // The first pass runs without any signal being sent.
  ASSERT_TRUE(eventually([&] { return present->health.get().state == HealthState::Up; }));
  EXPECT_TRUE(present->health.get().latency_ms.has_value());

  *present->health.lock() = LinkHealth{};
  stop.send(false);
  ASSERT_TRUE(eventually([&] { return present->health.get().state == HealthState::Up; }))
      << "a false signal ends the pause";
  EXPECT_EQ(absent->health.get(), LinkHealth{}) << "links that are not present are not probed";

  *present->health.lock() = LinkHealth{};
  stop.send(true);
  EXPECT_TRUE(ended(task));
  EXPECT_EQ(present->health.get(), LinkHealth{}) << "a true signal ends the loop without another pass";
}

TEST_F(HealthLoopTest, EndsWhenTheSignalsSenderGoes) {
  auto registry = std::make_shared<LinkRegistry>();
  // The channel sits in an optional so that reset drops the test's sender and receiver together;
  // the loop keeps only its own receiver.
  auto channel = std::make_optional(rt::watch(false));
  auto task = start(registry, channel->second);
  channel.reset();
  EXPECT_TRUE(ended(task));
}

}  // namespace
}  // namespace brindlemoor::net
