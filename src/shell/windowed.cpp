#include "shell/windowed.h"

#include <exception>
#include <memory>

#include "rt/runtime.h"
#include "shell/hooks.h"

namespace brindlemoor::shell {

namespace {

// Ends the program's own side in an order that leaves nothing behind: the blocking jobs told to give up, the
// show-event thread (ended by the guard's release), the runtime's threads, then the application handle and
// with it the application state, whose parked waiters belong to the runtime's executor and must be woken
// while it exists; the runtime last, taking the tasks that still held the state with it.
void end_program(std::shared_ptr<ShellApp>& shell, std::unique_ptr<rt::Runtime>& runtime) {
  shell->begin_ending();
  shell->join_show_thread();
  runtime->stop();
  shell.reset();
  runtime.reset();
}

// Without rights of its own the program never runs the engine (the helper does): it needs no engine threads
// and no more workers than its ticker, its health loop and the page's calls keep busy. The blocking pool
// holds the calls that wait for the helper's answers.
std::unique_ptr<rt::Runtime> make_runtime(const WindowedSystem& system) {
  if (system.runs_engine && !system.runs_engine()) {
    return std::make_unique<rt::Runtime>(1, 8, 0);
  }
  return std::make_unique<rt::Runtime>();
}

}  // namespace

WindowedOutcome run_windowed(AppContext& context, SetupArgs args, Toolkit& toolkit,
                             const WindowedSystem& system) {
  std::unique_ptr<rt::Runtime> runtime;
  try {
    runtime = make_runtime(system);
  } catch (const std::exception& e) {
    return WindowedOutcome{std::nullopt, building_failure_report(e.what())};
  }
  if (Result<void> connected = toolkit.init(); !connected) {
    return WindowedOutcome{std::nullopt, building_failure_report(connected.error().message())};
  }
  const RuntimeHandle handle{runtime->executor(), &runtime->blocking_pool(),
                             runtime->single_threaded_executors()};
  auto shell = std::make_shared<ShellApp>(toolkit, context, handle);

  register_core_commands(
      shell->plugins(),
      IdentityAnswers{context.config.product_name, context.config.version, context.config.identifier},
      [&toolkit, &system]() -> Result<void> {
        if (system.restartable) {
          if (Result<void> ready = system.restartable(); !ready) return ready;
        }
        toolkit.desktop().restart();
        return {};
      });
  if (system.register_plugins) system.register_plugins(shell->plugins(), *shell);

  // The toolkit outlives the application handle, so its handlers never keep the handle alive.
  const std::weak_ptr<ShellApp> weak = shell;
  toolkit.set_handlers(ToolkitHandlers{
      [weak](PageCall call) {
        if (std::shared_ptr<ShellApp> app = weak.lock()) app->handle_page_call(std::move(call));
      },
      [&toolkit](std::string_view label) {
        return on_window_event(toolkit.desktop(), label, WindowEventKind::close_requested);
      },
      [weak](const TrayMenuEvent& event) {
        if (std::shared_ptr<ShellApp> app = weak.lock()) on_tray_menu_event(*app, event);
      },
      [weak](const TrayIconEvent& event) {
        if (std::shared_ptr<ShellApp> app = weak.lock()) on_tray_icon_event(*app, event);
      },
  });

  const SetupSystem setup_system = system.setup_system(handle);
  std::optional<std::string> thread_report;
  Result<int> ended = toolkit.run(context, [&]() -> Result<void> {
    Result<void> ready = setup(*shell, std::move(args), setup_system,
                               [&](const Error& error) { thread_report = thread_failure_report(error); });
    if (ready && thread_report) return fail(ErrorKind::other, *thread_report);
    return ready;
  });
  if (!ended) {
    end_program(shell, runtime);
    if (thread_report) return WindowedOutcome{std::nullopt, *thread_report};
    return WindowedOutcome{std::nullopt, setup_failure_report(ended.error().message())};
  }

  {
    ShellExit exit(*shell);
    on_run_event(exit, RunEvent::exit);
  }
  end_program(shell, runtime);
  if (toolkit.restart_requested() && system.restart) system.restart();
  return WindowedOutcome{*ended, {}};
}

}  // namespace brindlemoor::shell
