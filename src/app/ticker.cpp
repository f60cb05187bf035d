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

asio::awaitable<void> ticker_step(AppState& state, TickerCounters& counters, asio::thread_pool& blocking) {
  counters.ticks += 1;
  net::tick_links(*state.links(), net::Clock::now());

  const std::uint64_t total = net::total_link_bytes(*state.links());
  const std::uint64_t delta = total >= counters.previous_total ? total - counters.previous_total : 0;
  state.with_usage([delta](Usage& usage) { usage.add(delta, sys::local_today()); });
  counters.previous_total = total;

  if (counters.ticks % usage_save_every == 0) state.save_usage();
  if (counters.ticks % link_refresh_every == 0) {
    co_await rt::spawn_blocking(blocking, [&state] { state.refresh_links(); });
    co_await state.keep_capture(blocking);
  }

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

asio::awaitable<void> run_ticker(App app) {
  rt::Interval interval(app.executor, std::chrono::seconds(1));
  TickerCounters counters{0, net::total_link_bytes(*app.state->links())};
  for (;;) {
    co_await interval.tick();
    if (helper_runs(app)) continue;
    co_await ticker_step(*app.state, counters, *app.blocking);
    refresh_ui(app);
  }
}

void start_ticker(const App& app) {
  rt::spawn(app.executor, [links = app.state->links(), signal = app.state->health_receiver()]() mutable {
    return net::health_loop(links, std::move(signal));
  });
  rt::spawn(app.executor, [app] { return run_ticker(app); });
}

}  // namespace brindlemoor::app
