/*
 * Runs the app state and the ticker on AppFixture, which provides a folder, the interfaces and
 * shell it records, and a count of system requests; each test calls start to build the state. The
 * one fixture is named State and Ticker only to group the tests. The ticker tests call ticker_step
 * by hand with their own TickerCounters, so tick counts are exact.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/status.h"
#include "app/ticker.h"
#include "app_fixture.h"
#include "sys/clock.h"

namespace brindlemoor::app {
namespace {

using testing::AppFixture;

using State = AppFixture;
using Ticker = AppFixture;

// Going back twenty-four hours gives a date other than today's, so a saved usage with this date is
// not counted as today's.
LocalDate yesterday() {
  return sys::local_date(std::chrono::system_clock::now() - std::chrono::hours(24));
}

TEST_F(State, LoadsBothFilesAndTheLinksAtStart) {
  Settings saved;
  saved.on = true;
  saved.links["eth0"] = LinkPrefs{.enabled = true, .weight = 9, .label = "Desk"};
  saved.save(folder / "settings.json");
  Usage usage{sys::local_today(), 777};
  usage.save(folder / "usage.json");
  // The saved settings come back whole, but the state starts off even though on was saved; the
  // status shows the saved usage and uses the saved label as the link's name.
  start();

  EXPECT_EQ(state->settings_snapshot(), saved);
  EXPECT_FALSE(state->is_on());
  const Status status = build_status(*state);
  EXPECT_EQ(status.today_bytes, 777u);
  ASSERT_EQ(status.links.size(), 2u);
  EXPECT_EQ(status.links[1].name, "Desk");
  EXPECT_FALSE(status.on);
  EXPECT_FALSE(status.ipv6) << "captureIpv6 alone does not make ipv6 true while off";
  EXPECT_EQ(status.connections, 0u);
}

// Another instance (another session, another environment) owns the machine's capture: neither the start-up
// clean-up nor a turn-on reaches the system side, and the refusal says why.
TEST_F(State, ACaptureOwnedByAnotherInstanceIsLeftAlone) {
  const auto lock_path = folder / "run/capture.lock";
  auto other = sys::try_capture_lock(lock_path);
  ASSERT_TRUE(other && other->has_value());
  // start gets a lock opener for the same path, so this instance finds the lock already held.
  start([lock_path] { return sys::try_capture_lock(lock_path); });

  // While the lock is held elsewhere, the clean-up succeeds but returns false, having done
  // nothing.
  Result<bool> cleaned = remove_stale_capture(state_engines());
  ASSERT_TRUE(cleaned);
  EXPECT_FALSE(*cleaned);
  Result<void> on = wait(state->turn_on());
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().message(), "Couldn't turn on: another instance of Brindlemoor is running");
  EXPECT_EQ(state->last_error(), on.error().message());
  EXPECT_EQ(system_requests, 0) << "nothing of the running capture is touched";
  EXPECT_FALSE(std::filesystem::exists(folder / "settings.json")) << "no on is saved";

  // Once the other instance has gone, the capture is this one's to clean up and to take.
  other->reset();
  Result<bool> now_ours = remove_stale_capture(state_engines());
  ASSERT_FALSE(now_ours) << "the clean-up reaches the system side";
  EXPECT_EQ(now_ours.error().message(), "no engine here");
  EXPECT_FALSE(wait(state->turn_on()));
  EXPECT_EQ(system_requests, 2);
  EXPECT_TRUE(sys::try_capture_lock(lock_path)->has_value()) << "a failed turn-on lets go of the capture";
}

TEST_F(State, TurningOffWhileOffOnlyWritesTheFileWhenAskedToPersist) {
  start();
  // turn_off while already off still clears these samples, but it writes the settings file only
  // when asked to persist.
  state->with_connection_samples([](ConnectionSamples& s) {
    s.counters[1] = {1, 2};
    s.taken_at = net::Clock::now();
  });
  wait(state->turn_off(false));
  EXPECT_FALSE(std::filesystem::exists(folder / "settings.json"));
  EXPECT_TRUE(
      state->with_connection_samples([](ConnectionSamples& s) { return s.counters.empty() && !s.taken_at; }));

  wait(state->turn_off(true));
  EXPECT_FALSE(Settings::load(folder / "settings.json").on);
  std::filesystem::remove(folder / "settings.json");
  state->update_settings([](Settings& s) { s.on = false; });
  EXPECT_TRUE(std::filesystem::exists(folder / "settings.json"))
      << "an unchanged value is written all the same";
}

TEST_F(Ticker, UsageRollsOverCountsDeltasAndIsSavedEveryThirtiethTickWhenItChanged) {
  Usage old{yesterday(), 999};
  old.save(folder / "usage.json");
  start();
  EXPECT_EQ(build_status(*state).today_bytes, 0u) << "yesterday's count is not today's";

  std::shared_ptr<net::Link> eth0 = net::find_link(*state->links(), "eth0");
  // The counters start at zero ticks with the current byte total, so the first step counts only
  // the 1024 bytes added below.
  TickerCounters counters{0, net::total_link_bytes(*state->links())};
  eth0->rx_bytes += 1000;
  eth0->tx_bytes += 24;
  wait(ticker_step(*state, counters, runtime.blocking_pool()));
  EXPECT_EQ(counters.ticks, 1u);
  EXPECT_EQ(build_status(*state).today_bytes, 1024u) << "a new day starts from this tick's traffic";
  EXPECT_EQ(Usage::load(folder / "usage.json"), old) << "tick 1 saves nothing";

  // A registry total that went backwards counts as no traffic.
  counters.previous_total += 5000;
  wait(ticker_step(*state, counters, runtime.blocking_pool()));
  EXPECT_EQ(build_status(*state).today_bytes, 1024u);

  while (counters.ticks < 29) wait(ticker_step(*state, counters, runtime.blocking_pool()));
  EXPECT_EQ(Usage::load(folder / "usage.json"), old);
  wait(ticker_step(*state, counters, runtime.blocking_pool()));
  EXPECT_EQ(Usage::load(folder / "usage.json"), (Usage{sys::local_today(), 1024}));

  // Thirty ticks without traffic leave the file alone; the next traffic is saved at the next thirtieth.
  std::filesystem::remove(folder / "usage.json");
  while (counters.ticks < 60) wait(ticker_step(*state, counters, runtime.blocking_pool()));
  EXPECT_FALSE(std::filesystem::exists(folder / "usage.json")) << "an unchanged usage is not written again";
  // These six bytes come after tick 60, so they are saved at tick 90, making the day's total 1030.
  eth0->rx_bytes += 6;
  while (counters.ticks < 90) wait(ticker_step(*state, counters, runtime.blocking_pool()));
  EXPECT_EQ(Usage::load(folder / "usage.json"), (Usage{sys::local_today(), 1030}));
}

TEST_F(Ticker, LinksAreRefreshedEveryThirdTick) {
  start();
  // eth2 is in the interface list at once, but the links only pick it up on the third tick.
  interfaces->list->push_back(net::testing::ethernet("eth2", 4));
  TickerCounters counters{0, 0};
  for (int tick = 1; tick <= 2; ++tick) wait(ticker_step(*state, counters, runtime.blocking_pool()));
  EXPECT_EQ(net::links_snapshot(*state->links()).size(), 2u);
  wait(ticker_step(*state, counters, runtime.blocking_pool()));
  EXPECT_EQ(net::links_snapshot(*state->links()).size(), 3u);
}

TEST_F(Ticker, RefreshUiFeedsTheTrayAndOnlyAVisiblePopup) {
  start();
  shell->tray_error = "no tray";
  // The tray is updated even though it reports an error, and no event is sent while the popup is
  // hidden.
  refresh_ui(app);
  ASSERT_EQ(shell->trays.size(), 1u);
  EXPECT_EQ(shell->trays[0], (std::pair<bool, std::string>{false, "Brindlemoor \u2014 off"}));
  EXPECT_TRUE(shell->events.empty());

  shell->visible = true;
  // A visible popup gets exactly one event, the compact JSON of the current status.
  refresh_ui(app);
  ASSERT_EQ(shell->events.size(), 1u);
  EXPECT_EQ(shell->events[0], compact_json(to_json(build_status(*state))));
}

}  // namespace
}  // namespace brindlemoor::app
