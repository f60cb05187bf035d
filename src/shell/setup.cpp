/*
 * Runs the set-up steps in a fixed order. The state is made and handed to the shell before the
 * tray is built and the application handle taken from it. Failures before the tray exists leave
 * through give_up. After the show-event thread starts, the guard, held or empty, moves into an
 * InstanceSlot that the shell keeps.
 */
#include "shell/setup.h"

#include "app/commands.h"
#include "app/elevation.h"
#include "rt/task.h"
#include "shell/hooks.h"
#include "shell/popup.h"

namespace brindlemoor::shell {

namespace {

// The guard goes before the error is reported, so that a start right after this one is not turned away.
Error give_up(SetupArgs& args, Error error) {
  args.guard.reset();
  return error;
}

}  // namespace

void turn_on_at_start(const app::App& app) {
  // The lambda captures `app` by value, so the coroutine keeps its own handle after this function
  // returns.
  rt::spawn(app.executor, [app]() -> asio::awaitable<void> { (void)co_await app::apply_enabled(app, true); });
}

Result<void> setup(ShellApp& shell, SetupArgs args, const SetupSystem& system,
                   const std::function<void(const Error&)>& thread_failed) {
  const bool admin = system.is_administrator();
  if (admin) system.remove_stale_routes();

  Result<std::filesystem::path> folder = system.app_data_folder(shell.context().config.identifier);
  if (!folder) return fail(give_up(args, folder.error()));
  const bool task = system.startup_task_exists();
  std::shared_ptr<app::AppState> state = system.make_state(std::move(*folder), task);
  const bool saved_on = state->settings_snapshot().on;
  // For example, as administrator with no turn-on flag but a saved "on", the engine starts now;
  // without rights `start_now` is always false and only the sign-in helper below can turn it on.
  const bool start_now = admin && (args.turn_on || saved_on);

  shell.manage_state(state);
  if (Result<void> built = build_tray(shell.tray_backend(), shell.context().tray); !built) {
    return fail(give_up(args, built.error()));
  }
  const app::App app = *shell.app();
  system.start_ticker(app);
  if (start_now) {
    turn_on_at_start(app);
  } else if (app::start_helper_at_sign_in(args.autostart, admin, saved_on, system.may_administer())) {
    system.start_sign_in_turn_on(app);
  }

  if (args.guard) {
    // The thread holds only the show event and a weak pointer, so it never keeps the shell alive.
    Result<std::thread> started = system.start_thread(
        [show = args.guard->show_event(), self = shell.weak_from_this()] { show_event_loop(show, self); });
    if (!started) {
      thread_failed(started.error());
      // Success is returned on purpose: the caller turns the report into the fatal error, and the
      // guard still in `args` is released when this function returns.
      return {};
    }
    shell.keep_show_thread(std::move(*started));
  }
  auto slot = std::make_shared<InstanceSlot>();
  slot->guard = std::move(args.guard);
  shell.manage_instance_slot(std::move(slot));

  // A start at sign-in stays in the tray without showing the popup.
  if (!args.autostart) show_popup_window(shell.desktop(), *shell.popup());
  return {};
}

}  // namespace brindlemoor::shell
