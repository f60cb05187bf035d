#pragma once
// The set-up step, run once on the UI thread right after the window "popup" exists: stale routes cleared (as
// administrator), the application state made and registered, the tray built, the ticker and health loop
// started, the engine turned on when asked or saved (at sign-in without rights, through the helper),
// the show-event thread started, the instance guard kept for the exit, and the popup shown unless started at
// sign-in.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "app/state.h"
#include "rt/error.h"
#include "shell/handle.h"
#include "sys/instance.h"

namespace brindlemoor::shell {

// What the program entry hands to the set-up step. Dropping it unused releases the guard.
struct SetupArgs {
  std::optional<sys::InstanceGuard> guard;
  bool turn_on = false;
  bool autostart = false;
};

// The system around the set-up step; tests replace it.
struct SetupSystem {
  std::function<bool()> is_administrator;
  // The clean-up after a run that did not stop cleanly; it leaves alone a capture another instance owns.
  std::function<void()> remove_stale_routes;
  // The user may administer the machine (the installed policy lets them elevate at sign-in).
  std::function<bool()> may_administer;
  // The application-data folder for the identifier, or the reason there is none.
  std::function<Result<std::filesystem::path>(std::string_view identifier)> app_data_folder;
  std::function<bool()> startup_task_exists;
  std::function<std::shared_ptr<app::AppState>(std::filesystem::path folder, bool start_on_login)> make_state;
  // Starts a thread running `body`. The show-event thread ends once the instance guard is released, and the
  // exit joins it before the application state goes.
  std::function<Result<std::thread>(std::function<void()> body)> start_thread;
  // Starts the ticker and the health loop.
  std::function<void(const app::App&)> start_ticker;
  // Starts the privileged helper to turn the engine back on after sign-in.
  std::function<void(const app::App&)> start_sign_in_turn_on;
};

// Its error is fatal ("Failed to setup app: {}"); the guard is released first. A show-event thread that
// cannot start is reported through `thread_failed` (fatal as well, exit code 101).
Result<void> setup(ShellApp& shell, SetupArgs args, const SetupSystem& system,
                   const std::function<void(const Error&)>& thread_failed);

// One apply_enabled(true) whose result is dropped: a failure reaches the user as the state's last error.
void turn_on_at_start(const app::App& app);

}  // namespace brindlemoor::shell
