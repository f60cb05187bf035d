#pragma once
// The application state: the one object that ties the program together. It holds the settings and today's
// usage with their files, the link registry and the router, the running engine and its published flow table,
// the last error shown to the user and the flags the status reports. Turning the engine on and off happens
// only here, serialised on the engine's async mutex.
//
// Lock order: the engine mutex (async, held across a whole start or stop) comes first and nobody waits for it
// while holding another lock of the state; the watchdog only tries it. Every other lock is held briefly and
// alone, except that the settings mutex stays held while the router's settings are replaced (which takes the
// router's locks) and while the settings file is written; the usage mutex stays held while the usage file is
// written.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/connections.h"
#include "app/settings.h"
#include "engine/engine.h"
#include "engine/flows.h"
#include "net/links.h"
#include "net/router.h"
#include "rt/async_mutex.h"
#include "rt/error.h"
#include "rt/guarded.h"
#include "rt/watch.h"
#include "sys/capture_lock.h"
#include "sys/interfaces.h"

namespace brindlemoor::app {

// What the state needs to start engines: the runtime their tasks run on, and the system side of each start.
struct EngineEnvironment {
  asio::any_io_executor executor;
  asio::thread_pool* blocking = nullptr;
  // Makes the system side of one start; the real one works in the network namespace of the calling thread.
  std::function<Result<std::shared_ptr<engine::EngineSystem>>()> system;
  // Takes the machine's capture for one engine run (sys/capture_lock.h): none while another instance owns it.
  // Left empty only where nothing of the machine is touched (fakes of the system side).
  std::function<Result<std::optional<sys::CaptureLock>>()> claim_capture{};
  // Single-threaded contexts for the engine's stack and its flows; none: `executor`.
  std::vector<asio::any_io_executor> stack_executors{};
};

// The clean-up after an earlier crash at program start (capture routes left on the adapter, the
// address-selection block, the reverse-path settings), done only while no other instance owns the capture:
// false when one does, and nothing is touched then. An error when the owner cannot be checked (nothing is
// touched either).
Result<bool> remove_stale_capture(const EngineEnvironment& engines);

// The text of a start refused because another instance owns the capture.
inline constexpr std::string_view capture_taken = "another instance of Brindlemoor is running";

// The real system side on `executor`'s runtime.
EngineEnvironment system_engine_environment(const asio::any_io_executor& executor,
                                            asio::thread_pool& blocking,
                                            std::vector<asio::any_io_executor> stack_executors);

class AppState {
 public:
  static constexpr std::chrono::seconds stop_limit{5};

  // Loads settings.json and usage.json from `folder` (defaults for anything missing or flawed), enumerates
  // the links once on the calling thread and builds the router. Never fails. `interfaces` defaults to the
  // platform's, as seen from the calling thread's network namespace. With `files_for`, the files are read and
  // written with that user's rights (root working for the user who asked for elevation).
  AppState(std::filesystem::path folder, bool start_on_login, EngineEnvironment engines,
           std::shared_ptr<sys::InterfaceSource> interfaces = nullptr, FilesFor files_for = std::nullopt);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  ~AppState();

  // The one way a setting changes: under the settings mutex the change is applied, the whole settings file
  // rewritten and the router given its new settings, even when nothing changed.
  void update_settings(const std::function<void(Settings&)>& change);
  // Reads settings.json and usage.json again, after another process working for the same user (the
  // privileged helper) wrote them; the router gets the settings read.
  void reload_files();
  // Writes usage.json from the live counter. A failure is logged as a warning when it differs from the last
  // one, so a folder that stays unwritable is reported once, not every 30 seconds.
  void save_usage();
  // A flow table is published: the engine runs.
  bool is_on() const;
  Settings settings_snapshot() const;

  // Starts the engine unless it runs already, once the machine's capture is this instance's (another
  // instance's running capture is refused untouched). On success the flow table is published, the last error
  // cleared and "on" saved as true; a failure is logged, stored as the last error and returned as
  // "Couldn't turn on: {}".
  asio::awaitable<Result<void>> turn_on();
  // Stops the engine when it runs (at most 5 s), then saves "on" as false when `persist` is set (a user's
  // switching off), and forgets the connection samples. Never fails.
  asio::awaitable<void> turn_off(bool persist);

  // The watchdog's test without waiting: none while a turn-on or turn-off holds the engine; otherwise whether
  // an engine runs and one of its tasks has ended.
  std::optional<bool> engine_task_ended();

  const std::filesystem::path& settings_path() const { return settings_path_; }
  const std::filesystem::path& usage_path() const { return usage_path_; }
  const std::shared_ptr<net::LinkRegistry>& links() const { return links_; }
  const std::shared_ptr<net::Router>& router() const { return router_; }
  // A new receiver of the signal the health supervisor waits on between passes (never sent: it runs as long
  // as the state exists).
  rt::WatchReceiver<bool> health_receiver() const { return health_signal_.subscribe(); }
  // Re-enumerates the machine's interfaces into the registry. Blocking.
  void refresh_links();
  // While the engine runs (and no turn-on or turn-off holds it), puts back on `blocking` what another program
  // took from its capture (Engine::keep_capture). When that fails, nothing is captured as the status would
  // claim: the engine is turned off (keeping the saved "on"), the error logged and kept as the last error,
  // "Couldn't keep capturing: {}". An adapter that is gone altogether is left to the watchdog.
  asio::awaitable<void> keep_capture(asio::thread_pool& blocking);

  // The running engine's flow table, or null while off.
  std::shared_ptr<engine::FlowTable> flow_table() const;
  // Whether the running engine captures IPv6 (not where the machine has it switched off); false while off.
  bool captures_ipv6() const { return captures_ipv6_.load(std::memory_order_relaxed); }
  std::optional<std::string> last_error() const;
  void set_last_error(std::string text);
  void clear_last_error();
  bool busy() const { return busy_.load(std::memory_order_relaxed); }
  bool start_on_login() const { return start_on_login_.load(std::memory_order_relaxed); }
  void set_start_on_login(bool value) { start_on_login_.store(value, std::memory_order_relaxed); }

  // Today's counter, under its mutex.
  template <class F>
  auto with_usage(F&& f) {
    return f(*usage_.lock());
  }
  template <class F>
  auto with_usage(F&& f) const {
    return f(*std::as_const(usage_).lock());
  }
  // The connection samples, under their mutex.
  template <class F>
  auto with_connection_samples(F&& f) {
    return f(*connection_samples_.lock());
  }

 private:
  class BusyFlag;

  asio::awaitable<Result<engine::Engine>> start_engine();
  Result<std::optional<sys::CaptureLock>> claim_capture();
  // Writes the settings file from `settings`, which the caller holds under its lock; a failure is logged.
  void save_settings(const Settings& settings) const;

  const std::filesystem::path settings_path_;
  const std::filesystem::path usage_path_;
  const FilesFor files_for_;
  std::shared_ptr<sys::InterfaceSource> interfaces_;
  std::shared_ptr<net::LinkRegistry> links_;
  std::shared_ptr<net::Router> router_;
  rt::WatchSender<bool> health_signal_;
  EngineEnvironment engines_;

  rt::Guarded<Settings> settings_;
  rt::Guarded<Usage> usage_;
  // The last failure to save usage.json that was logged; taken only while usage_ is held.
  rt::Guarded<std::optional<std::string>> last_usage_error_;

  rt::AsyncMutex engine_mutex_;
  // Guarded by engine_mutex_. The capture is let go of only after the engine (declared after it) has undone
  // its changes.
  std::optional<sys::CaptureLock> capture_;
  std::optional<engine::Engine> engine_;
  rt::SharedGuarded<std::shared_ptr<engine::FlowTable>> flows_;
  rt::Guarded<std::optional<std::string>> last_error_;
  rt::Guarded<ConnectionSamples> connection_samples_;
  std::atomic<bool> busy_{false};
  std::atomic<bool> captures_ipv6_{false};
  std::atomic<bool> start_on_login_{false};
};

}  // namespace brindlemoor::app
