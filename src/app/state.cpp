/*
 * Implements the application state. The constructor loads both files, enumerates the links and
 * builds the router. `update_settings` and `reload_files` keep the router's settings in step with
 * the record they write or read. `turn_on` and `turn_off` serialise starts and stops on the async
 * engine mutex: the machine's capture is claimed before a start and let go of only after a stop.
 * `keep_capture` and `engine_task_ended` only try that mutex, so a watchdog pass never waits
 * behind a start or stop.
 */
#include "app/state.h"

#include <cerrno>
#include <utility>

#include "log/log.h"
#include "net/adapter_identity.h"
#include "rt/blocking.h"
#include "rt/time.h"

namespace brindlemoor::app {

namespace {
constexpr std::string_view log_target = "brindlemoor_lib::app::state";
}  // namespace

// Sets `busy` for the life of a start or stop, so that an abandoned turn-on or turn-off clears it too.
class AppState::BusyFlag {
 public:
  // The flag is reached through a pointer so that `clear` can end it early and leave the
  // destructor nothing to do. A coroutine destroyed mid-await still clears it.
  explicit BusyFlag(std::atomic<bool>& flag) : flag_(&flag) { flag_->store(true, std::memory_order_relaxed); }
  ~BusyFlag() { clear(); }
  BusyFlag(const BusyFlag&) = delete;
  BusyFlag& operator=(const BusyFlag&) = delete;
  void clear() {
    // The exchange nulls the pointer, so a second clear, or the destructor after a clear, stores
    // nothing.
    if (flag_) std::exchange(flag_, nullptr)->store(false, std::memory_order_relaxed);
  }

 private:
  std::atomic<bool>* flag_;
};

EngineEnvironment system_engine_environment(const asio::any_io_executor& executor,
                                            asio::thread_pool& blocking,
                                            std::vector<asio::any_io_executor> stack_executors) {
  // Each call of the system factory makes a fresh system engine on the captured executor. The
  // claim uses the lock path of the default system paths.
  return EngineEnvironment{
      executor, &blocking, [executor] { return engine::system_engine(executor); },
      [] { return sys::try_capture(sys::SystemPaths{}.capture_lock, net::adapter_name); },
      std::move(stack_executors)};
}

// The claimed lock lives in `capture` until return, so the stale routes are removed while this
// process owns the capture. Without a claim function, used by fakes, the clean-up runs unguarded.
Result<bool> remove_stale_capture(const EngineEnvironment& engines) {
  std::optional<sys::CaptureLock> capture;
  if (engines.claim_capture) {
    Result<std::optional<sys::CaptureLock>> claimed = engines.claim_capture();
    if (!claimed) return fail(claimed.error());
    if (!*claimed) return false;
    capture = std::move(*claimed);
  }
  Result<std::shared_ptr<engine::EngineSystem>> system = engines.system();
  if (!system) return fail(system.error());
  (*system)->remove_stale_routes();
  return true;
}

// Members initialise in declaration order, so `settings_` loads after `settings_path_` and
// `files_for_` exist. The router is built in the body, after the first enumeration, from the
// loaded settings.
AppState::AppState(std::filesystem::path folder, bool start_on_login, EngineEnvironment engines,
                   std::shared_ptr<sys::InterfaceSource> interfaces, FilesFor files_for)
    : settings_path_(folder / "settings.json"),
      usage_path_(folder / "usage.json"),
      files_for_(std::move(files_for)),
      interfaces_(interfaces ? std::move(interfaces)
                             : std::shared_ptr<sys::InterfaceSource>(sys::os_interface_source())),
      links_(std::make_shared<net::LinkRegistry>()),
      health_signal_(rt::watch<bool>(false).first),
      engines_(std::move(engines)),
      settings_(Settings::load(settings_path_, files_for_)) {
  net::refresh_links(*links_, *interfaces_);
  router_ = std::make_shared<net::Router>(links_, settings_.lock()->router_settings());
  *usage_.lock() = Usage::load(usage_path_, files_for_);
  start_on_login_.store(start_on_login, std::memory_order_relaxed);
}

AppState::~AppState() = default;

// Change, save and router update all happen under one settings lock, so concurrent changes cannot
// interleave and the file and router reflect the same record. A failed save is only logged, and
// the change stays.
void AppState::update_settings(const std::function<void(Settings&)>& change) {
  auto settings = settings_.lock();
  change(*settings);
  save_settings(*settings);
  router_->apply_settings(settings->router_settings());
}

// The settings lock is scoped so it is released before the usage lock is taken; no two state locks
// are held together.
void AppState::reload_files() {
  {
    auto settings = settings_.lock();
    *settings = Settings::load(settings_path_, files_for_);
    router_->apply_settings(settings->router_settings());
  }
  *usage_.lock() = Usage::load(usage_path_, files_for_);
}

void AppState::save_settings(const Settings& settings) const {
  if (Result<void> saved = settings.save(settings_path_, files_for_); !saved) {
    BM_WARN(log_target, "couldn't save the settings: {}", saved.error().message());
  }
}

// Example: two saves failing with the same message give one warning. A success resets the
// remembered text, so the same failure later is reported again.
void AppState::save_usage() {
  auto usage = usage_.lock();
  Result<void> saved = usage->save(usage_path_, files_for_);
  auto logged = last_usage_error_.lock();
  if (saved) {
    logged->reset();
  } else if (saved.error().message() != *logged) {
    BM_WARN(log_target, "couldn't save today's usage: {}", saved.error().message());
    *logged = saved.error().message();
  }
}

bool AppState::is_on() const {
  return *flows_.read() != nullptr;
}

Settings AppState::settings_snapshot() const {
  return settings_.get();
}

std::shared_ptr<engine::FlowTable> AppState::flow_table() const {
  return flows_.get();
}

std::optional<std::string> AppState::last_error() const {
  return last_error_.get();
}

void AppState::set_last_error(std::string text) {
  *last_error_.lock() = std::move(text);
}

void AppState::clear_last_error() {
  last_error_.lock()->reset();
}

void AppState::refresh_links() {
  net::refresh_links(*links_, *interfaces_);
}

asio::awaitable<void> AppState::keep_capture(asio::thread_pool& blocking) {
  Result<void> kept;
  {
    // While a start or stop holds the engine, this pass is skipped rather than waiting. The guard
    // stays held across the blocking call, which keeps the engine reference valid.
    std::optional<rt::AsyncMutex::Guard> engine_lock = engine_mutex_.try_lock();
    if (!engine_lock || !engine_) co_return;
    kept = co_await rt::spawn_blocking(blocking, [&engine = *engine_] { return engine.keep_capture(); });
  }
  // An adapter that is gone altogether ends the packet loop, which the watchdog reports.
  if (kept || kept.error().os_code() == ENODEV) co_return;
  BM_ERROR(log_target, "the capture is gone and can't be put back: {}", kept.error().message());
  // The engine lock was released when the block above closed; `turn_off` takes it itself. Passing
  // false leaves the saved "on", so only the running capture ends.
  co_await turn_off(false);
  set_last_error(fmt::format("Couldn't keep capturing: {}", kept.error().message()));
}

asio::awaitable<Result<void>> AppState::turn_on() {
  rt::AsyncMutex::Guard engine_lock = co_await engine_mutex_.lock();
  // A running engine is success, with no new claim and no change to the last error.
  if (engine_) co_return Result<void>{};

  BusyFlag busy(busy_);
  Result<std::optional<sys::CaptureLock>> capture = claim_capture();
  // A failed claim skips the start, and its error takes the same path as a failed start.
  Result<engine::Engine> started =
      capture ? co_await start_engine() : Result<engine::Engine>(std::unexpect, capture.error());
  busy.clear();

  if (!started) {
    BM_ERROR(log_target, "could not start the engine: {}", started.error().message());
    Error error(started.error().kind(), fmt::format("Couldn't turn on: {}", started.error().message()));
    set_last_error(error.message());
    co_return fail(std::move(error));
  }

  captures_ipv6_.store(started->captures_ipv6(), std::memory_order_relaxed);
  *flows_.write() = started->flows();
  last_error_.lock()->reset();
  capture_ = std::move(*capture);
  engine_.emplace(std::move(*started));
  // The engine is let go of before the settings are saved: nobody waits for it while holding another lock.
  {
    // Moving the guard into this scope releases the engine mutex at its closing brace.
    rt::AsyncMutex::Guard released = std::move(engine_lock);
  }
  update_settings([](Settings& s) { s.on = true; });
  co_return Result<void>{};
}

Result<std::optional<sys::CaptureLock>> AppState::claim_capture() {
  // Without a claim function there is nothing to own; an empty lock lets the start go ahead.
  if (!engines_.claim_capture) return std::optional<sys::CaptureLock>();
  Result<std::optional<sys::CaptureLock>> claimed = engines_.claim_capture();
  if (!claimed) return fail(claimed.error().context("checking for another running instance"));
  // No lock returned means another instance owns the capture, reported as already_exists with
  // `capture_taken`.
  if (!*claimed) return fail(ErrorKind::already_exists, std::string(capture_taken));
  return claimed;
}

asio::awaitable<Result<engine::Engine>> AppState::start_engine() {
  Result<std::shared_ptr<engine::EngineSystem>> system = engines_.system();
  if (!system) co_return fail(system.error());
  // The DNS list comes from a snapshot, so the settings lock is not held across the async start.
  std::vector<asio::ip::address> dns = settings_snapshot().dns;
  co_return co_await engine::Engine::start(
      std::move(dns), links_, router_, std::move(*system),
      engine::Engine::Runtime{engines_.executor, *engines_.blocking, engines_.stack_executors});
}

asio::awaitable<void> AppState::turn_off(bool persist) {
  {
    rt::AsyncMutex::Guard engine_lock = co_await engine_mutex_.lock();
    // The engine leaves the slot under the lock, so a failed or timed-out stop still leaves the
    // state off.
    std::optional<engine::Engine> running = std::exchange(engine_, std::nullopt);
    if (running) {
      BusyFlag busy(busy_);
      // The flow table is withdrawn before stopping, so `is_on` reports off for the whole stop.
      flows_.write()->reset();
      Result<void> stopped = co_await rt::timeout(stop_limit, engine::Engine::stop(std::move(*running)));
      if (!stopped) BM_WARN(log_target, "the engine took too long to stop");
    }
    // The routes and the preference are back by now, even after a stop that took too long.
    capture_.reset();
  }
  // The settings are written only after the engine mutex is released.
  if (persist) update_settings([](Settings& s) { s.on = false; });
  with_connection_samples([](ConnectionSamples& samples) { samples = ConnectionSamples{}; });
}

std::optional<bool> AppState::engine_task_ended() {
  std::optional<rt::AsyncMutex::Guard> engine_lock = engine_mutex_.try_lock();
  if (!engine_lock) return std::nullopt;
  // False while off: an absent engine has no ended task to report.
  return engine_ && engine_->task_finished();
}

}  // namespace brindlemoor::app
