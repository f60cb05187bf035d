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
#include <utility>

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
#include "sys/interfaces.h"

namespace brindlemoor::app {

// What the state needs to start engines: the runtime their tasks run on, and the system side of each start.
struct EngineEnvironment {
  asio::any_io_executor executor;
  asio::thread_pool* blocking = nullptr;
  // Makes the system side of one start; the real one works in the network namespace of the calling thread.
  std::function<Result<std::shared_ptr<engine::EngineSystem>>()> system;
};

// The real system side on `executor`'s runtime.
EngineEnvironment system_engine_environment(const asio::any_io_executor& executor,
                                            asio::thread_pool& blocking);

class AppState {
 public:
  static constexpr std::chrono::seconds kStopLimit{5};

  // Loads settings.json and usage.json from `folder` (defaults for anything missing or flawed), enumerates
  // the links once on the calling thread and builds the router. Never fails. `interfaces` defaults to the
  // platform's, as seen from the calling thread's network namespace.
  AppState(std::filesystem::path folder, bool start_on_login, EngineEnvironment engines,
           std::shared_ptr<sys::InterfaceSource> interfaces = nullptr);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  ~AppState();

  // The one way a setting changes: under the settings mutex the change is applied, the whole settings file
  // rewritten and the router given its new settings, even when nothing changed.
  void update_settings(const std::function<void(Settings&)>& change);
  // Writes usage.json from the live counter; failures are silent.
  void save_usage();
  // A flow table is published: the engine runs.
  bool is_on() const;
  Settings settings_snapshot() const;

  // Starts the engine unless it runs already. On success the flow table is published, the last error cleared
  // and "on" saved as true; a failure is logged, stored as the last error and returned as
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

  // The running engine's flow table, or null while off.
  std::shared_ptr<engine::FlowTable> flow_table() const;
  std::optional<std::string> last_error() const;
  void set_last_error(std::string text);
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

  const std::filesystem::path settings_path_;
  const std::filesystem::path usage_path_;
  std::shared_ptr<sys::InterfaceSource> interfaces_;
  std::shared_ptr<net::LinkRegistry> links_;
  std::shared_ptr<net::Router> router_;
  rt::WatchSender<bool> health_signal_;
  EngineEnvironment engines_;

  rt::Guarded<Settings> settings_;
  rt::Guarded<Usage> usage_;

  rt::AsyncMutex engine_mutex_;
  std::optional<engine::Engine> engine_;  // guarded by engine_mutex_
  rt::SharedGuarded<std::shared_ptr<engine::FlowTable>> flows_;
  rt::Guarded<std::optional<std::string>> last_error_;
  rt::Guarded<ConnectionSamples> connection_samples_;
  std::atomic<bool> busy_{false};
  std::atomic<bool> start_on_login_{false};
};

}  // namespace brindlemoor::app
