#include "shell/hooks.h"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "app/elevation.h"
#include "shell/popup.h"

namespace brindlemoor::shell {

void on_run_event(ExitWork& work, RunEvent event) {
  if (event != RunEvent::exit) return;
  work.turn_off_engine();
  work.save_usage();
  work.release_instance();
}

void ShellExit::turn_off_engine() {
  std::optional<app::App> app = shell_.app();
  if (!app) return;
  if (app->elevation && app->elevation->helper()) {
    // The helper turns off and ends; the tray program reads the files it wrote.
    app::end_helper(*app);
    return;
  }
  // The UI thread waits: the window neither paints nor responds until the engine is off. Like every
  // coroutine of the program, the turn-off runs on a strand of its own.
  asio::co_spawn(asio::make_strand(app->executor), app->state->turn_off(false), asio::use_future).get();
}

void ShellExit::save_usage() {
  if (std::optional<app::App> app = shell_.app()) app->state->save_usage();
}

void ShellExit::release_instance() {
  std::shared_ptr<InstanceSlot> slot = shell_.instance_slot();
  if (!slot) return;
  std::optional<sys::InstanceGuard> guard;
  {
    std::lock_guard lock(slot->mutex);
    guard.swap(slot->guard);
  }
  guard.reset();
}

bool on_window_event(Desktop& desktop, std::string_view label, WindowEventKind event) {
  if (label != popup_label || event != WindowEventKind::close_requested) return false;
  hide_popup_window(desktop);
  return true;
}

void show_event_loop(std::shared_ptr<sys::ShowEvent> show, std::weak_ptr<ShellApp> shell) {
  while (show->wait()) {
    if (std::shared_ptr<ShellApp> app = shell.lock()) app->show_popup();
  }
}

}  // namespace brindlemoor::shell
