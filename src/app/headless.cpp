#include "app/headless.h"

#include <fmt/format.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <csignal>
#include <memory>
#include <optional>
#include <utility>

#include "app/folders.h"
#include "app/instance.h"
#include "app/program_runtime.h"
#include "app/state.h"
#include "app/status.h"
#include "app/ticker.h"
#include "net/health.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/time.h"
#include "sys/signals.h"
#include "sys/user.h"

namespace brindlemoor::app {

namespace {

constexpr std::string_view own_targets = "brindlemoor_lib";

bool own_target(std::string_view target) {
  return target.starts_with(own_targets);
}

// One whole line per call, so that lines from several threads never interleave.
void write_line(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

void write_error(std::string_view text) {
  write_line(stderr, text);
}

}  // namespace

bool HeadlessLogger::enabled(log::Level, std::string_view target) const {
  return own_target(target);
}

void HeadlessLogger::log(const log::Record& record) {
  if (!own_target(record.target)) return;
  write_line(out_, line(record.level, record.message));
}

std::string HeadlessLogger::line(log::Level level, std::string_view message) {
  return fmt::format("{:<5} {}\n", log::level_name(level), message);
}

std::optional<std::filesystem::path> config_folder(std::span<const std::string> args,
                                                   std::optional<std::filesystem::path> fallback) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != config_flag) continue;
    if (i + 1 < args.size()) return std::filesystem::path(args[i + 1]);
    break;
  }
  return fallback;
}

asio::awaitable<int> run_headless(std::filesystem::path folder, HeadlessRuntime runtime) {
  using namespace asio::experimental::awaitable_operators;

  if (!sys::is_administrator()) {
    write_error("Brindlemoor needs administrator rights: run it as root, for example with sudo\n");
    co_return 1;
  }

  EngineEnvironment engines =
      system_engine_environment(runtime.executor, *runtime.blocking, runtime.stack_executors);
  // Another session's instance (another login, `su -` next to `sudo`) may own the capture: its routes are
  // not left over from a crash, and this start touches nothing of them. When the check itself fails, the
  // turn-on below reports why.
  if (Result<bool> cleaned = remove_stale_capture(engines); cleaned && !*cleaned) {
    write_error("Brindlemoor is already running\n");
    co_return 1;
  }

  auto state = std::make_shared<AppState>(std::move(folder), false, std::move(engines), nullptr,
                                          sys::file_user(sys::current_user()));
  const bool saved_on = state->settings_snapshot().on;
  rt::spawn(runtime.executor, [links = state->links(), signal = state->health_receiver()]() mutable {
    return net::health_loop(links, std::move(signal));
  });

  if (Result<void> on = co_await state->turn_on(); !on) {
    write_error(on.error().message() + "\n");
    state->update_settings([saved_on](Settings& s) { s.on = saved_on; });
    co_return 1;
  }

  rt::Interval interval(runtime.executor, std::chrono::seconds(1));
  TickerCounters counters{0, net::total_link_bytes(*state->links())};
  int exit_code = 0;
  for (;;) {
    // A signal that came in while the previous pass worked (or during start-up) is already in the watch.
    if (!runtime.interrupted.borrow()) co_await (interval.tick() || runtime.interrupted.changed());
    if (runtime.interrupted.borrow()) break;

    co_await ticker_step(*state, counters, *runtime.blocking);
    const Status status = build_status(*state);
    write_line(stdout, compact_json(to_json(status)) + "\n");
    if (!state->is_on()) {
      write_error(status.error.value_or("") + "\n");
      exit_code = 1;
      break;
    }
  }

  co_await state->turn_off(false);
  state->update_settings([saved_on](Settings& s) { s.on = saved_on; });
  state->save_usage();
  co_return exit_code;
}

int headless_main(std::span<const std::string> args) {
  // Ctrl-C and SIGTERM wait (pending, not lost) until the listener below takes them: one that arrives while
  // the program starts still ends the run through the turn-off. Threads started meanwhile keep them blocked,
  // so only this thread takes them once they are unblocked.
  sys::HeldSignals interrupts({SIGINT, SIGTERM});

  static HeadlessLogger logger;
  log::set_logger(&logger);
  log::set_max_level(log::Level::info);
  // A reader of standard output that went away must not end the program before it has turned off.
  std::signal(SIGPIPE, SIG_IGN);

  std::optional<std::filesystem::path> folder =
      config_folder(args, default_config_folder(sys::current_user()));
  if (!folder) {
    write_error(fmt::format("no config folder: pass {} <folder>\n", config_flag));
    return 2;
  }

  std::optional<InstanceGuard> guard;
  if (Result<std::optional<InstanceGuard>> instance = acquire_instance(); !instance) {
    write_error(fmt::format("single-instance check failed: {}\n", instance.error().message()));
  } else if (!*instance) {
    write_error("Brindlemoor is already running\n");
    return 1;
  } else {
    guard = std::move(*instance);
  }

  // The first Ctrl-C or SIGTERM ends the run through the turn-off.
  Result<std::unique_ptr<ProgramRuntime>> program = ProgramRuntime::start(interrupts, {SIGINT, SIGTERM});
  if (!program) {
    write_error(fmt::format("could not start: {}\n", program.error().message()));
    return 1;
  }
  rt::Runtime& runtime = (*program)->runtime();
  const int code = rt::block_on(
      runtime, run_headless(std::move(*folder),
                            HeadlessRuntime{runtime.executor(), &runtime.blocking_pool(),
                                            runtime.single_threaded_executors(), (*program)->ending()}));
  program->reset();
  guard.reset();
  return code;
}

}  // namespace brindlemoor::app
