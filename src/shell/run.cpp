/*
 * Turns the argument list into an exit code. The help, version and headless flags are checked
 * before any argument is judged unknown, so `--headless` passes its whole list to console mode.
 * Otherwise the instance check decides whether this start only signals the running one. The
 * context is built on a sized thread, and the guard, if any, rides in SetupArgs into the windowed
 * program.
 */
#include "shell/run.h"

#include <fmt/format.h>

#include "shell/flags.h"

namespace brindlemoor::shell {

std::string thread_failure_report(const Error& error) {
  return fmt::format("fatal error: unable to create thread with 8MiB stack: {}\n", error.message());
}

std::string building_failure_report(std::string_view cause) {
  return fmt::format("fatal error: error while starting Brindlemoor: {}\n", cause);
}

std::string setup_failure_report(std::string_view cause) {
  return fmt::format("fatal error: Failed to setup app: {}\n", cause);
}

int run(std::span<const std::string> args, const RunSystem& system) {
  if (has_arg(args, help_flag)) {
    system.write_stdout(help_text());
    return 0;
  }
  if (has_arg(args, version_flag)) {
    system.write_stdout(version_text());
    return 0;
  }
  if (has_arg(args, headless_flag)) return system.headless_main(args);
  if (std::optional<std::string> unknown = unknown_argument(args)) {
    system.write_stderr(unknown_argument_text(*unknown));
    return usage_exit_code;
  }
  SetupArgs setup_args{std::nullopt, has_arg(args, turn_on_flag), has_arg(args, autostart_flag)};

  // A failed check is only reported: the start goes on with an empty guard rather than ending.
  auto instance = system.acquire_instance();
  if (!instance) {
    system.write_stderr(fmt::format("single-instance check failed: {}\n", instance.error().message()));
  } else if (!*instance) {
    (void)system.signal_running_instance();
    // Another instance holds the guard, so whether the signal arrived or not, this start ends with
    // 0.
    return 0;
  } else {
    setup_args.guard = std::move(**instance);
  }
  // Only the start that goes on to run the tray program: a second one just shows the first one's popup.
  if (system.is_administrator && system.is_administrator()) system.write_stderr(root_tray_warning);

  std::optional<Result<AppContext>> context;
  // The lambda fills `context` by reference; if the work never ran it stays empty, which is
  // reported below as "no context was made".
  Result<void> thread = system.run_on_thread(context_stack_size, [&] { context = system.build_context(); });
  if (!thread) {
    system.write_stderr(thread_failure_report(thread.error()));
    return fatal_exit_code;
  }
  if (!context || !*context) {
    system.write_stderr(fmt::format(
        "fatal error: {}\n", context ? (*context).error().message() : std::string("no context was made")));
    system.write_stderr("creating the application configuration failed\n");
    return fatal_exit_code;
  }

  // An outcome without an exit code carries its own finished report, written as given.
  WindowedOutcome outcome = system.run_windowed(**context, std::move(setup_args));
  if (!outcome.exit_code) {
    system.write_stderr(outcome.fatal_report);
    return fatal_exit_code;
  }
  return *outcome.exit_code;
}

}  // namespace brindlemoor::shell
