#pragma once
// The program entry: console mode for "--headless"; otherwise one running instance, the application context
// made on a thread of its own, and the windowed program until it exits. Fatal start-up errors are reported on
// standard error and end the process with exit code 101.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rt/error.h"
#include "shell/context.h"
#include "shell/setup.h"

namespace brindlemoor::shell {

inline constexpr int fatal_exit_code = 101;
// The tray program runs with its user's rights; the engine gets administrator rights through the helper.
inline constexpr std::string_view root_tray_warning =
    "warning: the Brindlemoor tray program is running with administrator rights, which is not advised: "
    "its window and web engine then run as root. Start it as your own user (it asks for rights when you turn "
    "it on), or use --headless for console mode.\n";

// How the windowed program ended: an exit code, or a fatal error with the text of its report.
struct WindowedOutcome {
  std::optional<int> exit_code;
  std::string fatal_report;
};

// Everything the entry uses of the rest of the program; tests replace it.
struct RunSystem {
  std::function<int(std::span<const std::string> args)> headless_main;
  std::function<Result<std::optional<sys::InstanceGuard>>()> acquire_instance;
  std::function<Result<void>()> signal_running_instance;
  // Runs `work` on a thread with the stack size given and waits for it.
  std::function<Result<void>(std::size_t stack_size, std::function<void()> work)> run_on_thread;
  std::function<Result<AppContext>()> build_context;
  // Builds and runs the windowed program from the context.
  std::function<WindowedOutcome(AppContext& context, SetupArgs args)> run_windowed;
  std::function<void(std::string_view text)> write_stderr;
  std::function<void(std::string_view text)> write_stdout;
  // Whether the program runs with administrator rights (root starting the tray program gets a warning).
  std::function<bool()> is_administrator;
};

// The process's exit code. "--help" and "--version" print their text and end before anything else (the
// display, the session bus, the single-instance check) is touched.
int run(std::span<const std::string> args, const RunSystem& system);

// Report texts of the fatal ends.
std::string thread_failure_report(const Error& error);
std::string building_failure_report(std::string_view cause);
std::string setup_failure_report(std::string_view cause);

}  // namespace brindlemoor::shell
