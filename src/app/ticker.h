#pragma once
// The program's heartbeat: once a second the link counters become rates, the second's traffic joins today's
// usage (saved every 30th tick), the links are re-enumerated (while they are watched) and the engine's
// capture checked (every 3rd tick), the engine's tasks are watched, and the status goes to the tray and,
// while it is open, to the popup. Console mode runs the same per-second work (`ticker_step`) in its own loop
// and prints the status instead.

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <cstdint>
#include <memory>

#include "app/shell.h"
#include "app/state.h"
#include "rt/watch.h"

namespace brindlemoor::app {

inline constexpr std::uint64_t usage_save_every = 30;
inline constexpr std::uint64_t link_refresh_every = 3;
inline constexpr std::string_view stopped_unexpectedly = "Brindlemoor stopped unexpectedly";

// What the per-second work keeps between ticks.
struct TickerCounters {
  // Ticks handled; counted before use, so the first tick is tick 1.
  std::uint64_t ticks = 0;
  // The registry's byte total at the previous tick.
  std::uint64_t previous_total = 0;
  // Whether today's usage changed since the usage file was last written by the ticker.
  bool usage_unsaved = false;
};

// One tick's work, in order: count the tick, link rates, today's usage, the usage file every 30th tick (when
// the usage changed since the last one: an idle program leaves the disk alone), the
// link refresh (only while `links_watched`) and the capture check every 3rd (on `blocking`, awaited), and the
// watchdog: when a task of the running engine has ended, the engine is turned off (keeping the saved "on")
// and the error becomes "Brindlemoor stopped unexpectedly".
asio::awaitable<void> ticker_step(AppState& state, TickerCounters& counters, asio::thread_pool& blocking,
                                  bool links_watched = true);

// Whether this process keeps its view of the links fresh (the 3-second refresh and the health probes): while
// the engine runs here, or while the popup is open to show them. Not while the privileged helper runs (it
// probes for itself, and the tray and the popup show its view), and not while the popup is hidden and the
// engine off, when nobody looks and the program should cost next to nothing.
bool links_watched(const App& app);

// Pushes a fresh status to the tray (icon, tooltip, toggle) and, while the popup is visible, to the popup.
void refresh_ui(const App& app);

// The tray-mode ticker: ticker_step and refresh_ui once a second, for ever; it tells `watched` each second
// whether the links are watched, and refreshes them at once when they come to be.
asio::awaitable<void> run_ticker(App app, std::shared_ptr<rt::WatchSender<bool>> watched);

// The health supervisor of the tray program: health_loop while the links are watched, stopped in between.
asio::awaitable<void> probe_while_watched(App app, rt::WatchReceiver<bool> watched);

// Starts the health supervisor and the ticker as detached tasks on the app's runtime.
void start_ticker(const App& app);

}  // namespace brindlemoor::app
