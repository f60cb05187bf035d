#pragma once
// The program's edges: the exit hook (engine off, usage saved, instance guard released, in that order), the
// window hook (a close request of the popup hides it instead), and the thread that shows the popup whenever a
// second start asks for it.

#include <memory>
#include <string_view>

#include "shell/desktop.h"
#include "shell/handle.h"
#include "sys/instance.h"

namespace brindlemoor::shell {

enum class RunEvent : std::uint8_t { ready, exit_requested, exit, other };
enum class WindowEventKind : std::uint8_t { close_requested, focused, other };

// The exit's three steps, each done in full before the next.
class ExitWork {
 public:
  virtual ~ExitWork() = default;
  // Turns the engine off keeping the saved "on", and waits for it.
  virtual void turn_off_engine() = 0;
  virtual void save_usage() = 0;
  // Takes the guard out of the instance slot and releases it.
  virtual void release_instance() = 0;
};

// Acts on the exit event only; every other event passes.
void on_run_event(ExitWork& work, RunEvent event);

// The exit's steps for the windowed program; nothing to do for state that set-up never registered.
class ShellExit final : public ExitWork {
 public:
  explicit ShellExit(ShellApp& shell) : shell_(shell) {}
  void turn_off_engine() override;
  void save_usage() override;
  void release_instance() override;

 private:
  ShellApp& shell_;
};

// True when the event was a close request of the popup, which is then prevented and turned into hiding.
bool on_window_event(Desktop& desktop, std::string_view label, WindowEventKind event);

// Waits on `show` and asks the UI thread to show the popup each time it is set; ends when the wait fails
// (the event closed, as the exit releases the instance guard). It never keeps the application alive.
void show_event_loop(std::shared_ptr<sys::ShowEvent> show, std::weak_ptr<ShellApp> shell);

}  // namespace brindlemoor::shell
