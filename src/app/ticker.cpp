/*
 * Runs the once-a-second work of the tray program. start_ticker creates a watch channel that
 * starts at false; run_ticker owns its sender and probe_while_watched owns its receiver. Each
 * second run_ticker works out whether the links are watched, sends any change, and, unless the
 * helper runs, calls ticker_step and then refresh_ui. probe_while_watched runs health_loop while
 * the channel says true and aborts it when it turns false. TickerCounters carry the tick count,
 * the last byte total and the unsaved flag from one ticker_step to the next.
 */
#include "app/ticker.h"

#include <chrono>

#include "app/elevation.h"
#include "app/status.h"
#include "log/log.h"
#include "net/health.h"
#include "rt/blocking.h"
#include "rt/task.h"
#include "rt/time.h"
#include "sys/clock.h"

namespace brindlemoor::app {

namespace {
constexpr std::string_view log_target = "brindlemoor_lib::app::ticker";
}  // namespace

asio::awaitable<void> ticker_step(AppState& state, TickerCounters& counters, asio::thread_pool& blocking,
                                  bool links_watched) {
  counters.ticks += 1;
  net::tick_links(*state.links(), net::Clock::now());

  const std::uint64_t total = net::total_link_bytes(*state.links());
  // A total below the previous one gives a delta of 0 instead of an unsigned wrap. Example:
  // previous 5000 and now 4200 give a delta of 0, and 4200 becomes the new reference.
  const std::uint64_t delta = total >= counters.previous_total ? total - counters.previous_total : 0;
  // Usage is compared before and after the add, so only an actual change marks it unsaved.
  const bool usage_changed = state.with_usage([delta](Usage& usage) {
    const Usage before = usage;
    usage.add(delta, sys::local_today());
    return usage != before;
  });
  // Updated even when the delta was 0, so the next tick measures from the current total.
  counters.previous_total = total;
  counters.usage_unsaved = counters.usage_unsaved || usage_changed;

  // Since ticks start at 1, the first save check falls on tick 30; the flag collects changes from
  // every tick in between.
  if (counters.ticks % usage_save_every == 0 && counters.usage_unsaved) {
    state.save_usage();
    counters.usage_unsaved = false;
  }
  if (counters.ticks % link_refresh_every == 0) {
    if (links_watched) co_await rt::spawn_blocking(blocking, [&state] { state.refresh_links(); });
    co_await state.keep_capture(blocking);
  }

  // An unknown answer counts as not ended. The error is set only after the turn-off has finished.
  if (state.engine_task_ended().value_or(false)) {
    co_await state.turn_off(false);
    state.set_last_error(std::string(stopped_unexpectedly));
  }
}

// While the helper runs, the engine, the files and the status are its: its own status events reach the tray
// and the popup instead.
bool helper_runs(const App& app) {
  return app.elevation && app.elevation->helper();
}

void refresh_ui(const App& app) {
  if (helper_runs(app)) return;
  const Status status = build_status(*app.state);
  const std::string tooltip = tray_tooltip(status);
  if (Result<void> shown = app.shell->update_tray(status.on, tooltip); !shown) {
    BM_WARN(log_target, "could not update the tray icon: {}", shown.error().message());
  }
  if (app.shell->popup_visible()) app.shell->emit_status(compact_json(to_json(status)));
}

bool links_watched(const App& app) {
  return !helper_runs(app) && (app.state->is_on() || app.shell->popup_visible());
}

asio::awaitable<void> run_ticker(App app, std::shared_ptr<rt::WatchSender<bool>> watched) {
  rt::Interval interval(app.executor, std::chrono::seconds(1));
  // Seeding with the current total keeps bytes moved before the ticker started out of today's
  // usage on the first tick.
  TickerCounters counters{0, net::total_link_bytes(*app.state->links())};
  bool was_watched = false;
  for (;;) {
    co_await interval.tick();
    const bool watching = links_watched(app);
    // Only changes are sent, so the health supervisor wakes only when the watched state flips.
    if (watching != was_watched) watched->send(watching);
    // Links looked at again after a while are refreshed at once rather than at the next third tick.
    if (watching && !was_watched)
      co_await rt::spawn_blocking(*app.blocking, [&app] { app.state->refresh_links(); });
    was_watched = watching;
    // The watched state is still tracked while the helper runs, but the local work and the UI
    // update are skipped.
    if (helper_runs(app)) continue;
    co_await ticker_step(*app.state, counters, *app.blocking, watching);
    refresh_ui(app);
  }
}

namespace {

// Waits until `watched` says `value`: false when its sender has gone first.
asio::awaitable<bool> becomes(rt::WatchReceiver<bool>& watched, bool value) {
  // borrow_and_update marks the value as seen, so changed() waits for the next send; changed()
  // yields false once the sender is gone.
  while (watched.borrow_and_update() != value) {
    if (!co_await watched.changed()) co_return false;
  }
  co_return true;
}

}  // namespace

asio::awaitable<void> probe_while_watched(App app, rt::WatchReceiver<bool> watched) {
  for (;;) {
    if (!co_await becomes(watched, true)) co_return;
    const rt::Task<void> probing =
        rt::spawn(app.executor, [links = app.state->links(), stop = app.state->health_receiver()]() mutable {
          return net::health_loop(links, std::move(stop));
        });
    const bool sender_lives = co_await becomes(watched, false);
    // Aborting and then joining waits for the health loop to finish before a new one can start or
    // the supervisor returns.
    probing.abort();
    (void)co_await probing.join();
    if (!sender_lives) co_return;
  }
}

void start_ticker(const App& app) {
  // Starting at false keeps the supervisor idle until run_ticker first reports the links as
  // watched.
  auto [sender, receiver] = rt::watch<bool>(false);
  auto watched = std::make_shared<rt::WatchSender<bool>>(std::move(sender));
  rt::spawn(app.executor, [app, receiver = std::move(receiver)]() mutable {
    return probe_while_watched(app, std::move(receiver));
  });
  rt::spawn(app.executor, [app, watched] { return run_ticker(app, watched); });
}

}  // namespace brindlemoor::app
