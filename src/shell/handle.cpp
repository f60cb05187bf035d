/*
 * Serves as the core's shell services and the tray's action target, on top of the toolkit's
 * desktop and tray. State that set-up registers later (application state, instance slot, show
 * thread) sits behind `managed_mutex_`, and each reader copies it out under that lock. Methods
 * that must run on the UI thread re-post themselves through `run_on_ui` when called elsewhere. The
 * posted lambda holds `shared_from_this()`, so the object outlives the queued call, and the object
 * must be owned by a `shared_ptr`.
 */
#include "shell/handle.h"

#include "rt/task.h"
#include "shell/popup.h"

namespace brindlemoor::shell {

ShellApp::ShellApp(Toolkit& toolkit, const AppContext& context, RuntimeHandle runtime)
    : toolkit_(toolkit), context_(context), runtime_(std::move(runtime)) {}

// Destroying a joinable `std::thread` calls `std::terminate`, which is why the thread is detached
// here.
ShellApp::~ShellApp() {
  // The exit joins it; on any other way out it must not end the process.
  if (show_thread_.joinable()) show_thread_.detach();
}

void ShellApp::manage_state(std::shared_ptr<app::AppState> state) {
  std::lock_guard lock(managed_mutex_);
  state_ = std::move(state);
}

// Builds a fresh handle on each call, copying the shared pointers, so callers keep the state alive
// for as long as they hold it. `const_pointer_cast` is needed because `shared_from_this()` in a
// const method yields a pointer to const.
std::optional<app::App> ShellApp::app() const {
  std::lock_guard lock(managed_mutex_);
  if (!state_) return std::nullopt;
  return app::App{state_,
                  std::const_pointer_cast<ShellApp>(shared_from_this()),
                  popup_,
                  runtime_.executor,
                  runtime_.blocking,
                  elevation_};
}

std::shared_ptr<InstanceSlot> ShellApp::instance_slot() const {
  std::lock_guard lock(managed_mutex_);
  return instance_slot_;
}

void ShellApp::manage_instance_slot(std::shared_ptr<InstanceSlot> slot) {
  std::lock_guard lock(managed_mutex_);
  instance_slot_ = std::move(slot);
}

void ShellApp::keep_show_thread(std::thread thread) {
  std::lock_guard lock(managed_mutex_);
  show_thread_ = std::move(thread);
}

// Swapping under the lock leaves `show_thread_` empty, so a second call or the destructor finds
// nothing joinable. The join itself waits outside the lock, so `app()` and the other accessors are
// not held up meanwhile.
void ShellApp::join_show_thread() {
  std::thread thread;
  {
    std::lock_guard lock(managed_mutex_);
    thread.swap(show_thread_);
  }
  if (thread.joinable()) thread.join();
}

void ShellApp::handle_page_call(PageCall call) {
  // Before set-up has registered the state, the call is answered with an error and still counts as
  // handled, so the page gets a reply instead of waiting.
  const auto own = [this](app::Invocation invocation) {
    std::optional<app::App> handle = app();
    if (!handle) {
      invocation.respond(std::unexpected(std::string("Brindlemoor is still starting")));
      return true;
    }
    return app::invoke_handler(*handle, std::move(invocation));
  };
  dispatch_page_call(context_.config.permissions, plugins_, own, std::move(call));
}

Result<void> ShellApp::update_tray(bool on, std::string_view tooltip) {
  return shell::update_tray(tray_backend(), tray_state_, context_.tray, on, tooltip);
}

bool ShellApp::popup_visible() {
  return shell::popup_visible(desktop());
}

void ShellApp::emit_status(const std::string& payload) {
  desktop().emit(popup_label, "status", payload);
}

bool ShellApp::has_popup_window() {
  return popup_window(desktop()) != nullptr;
}

Result<void> ShellApp::place_popup() {
  // Off the UI thread this reports success at once; the real placement result is dropped inside
  // the posted call.
  if (!desktop().on_ui_thread()) {
    desktop().run_on_ui([self = shared_from_this()] { (void)self->place_popup(); });
    return {};
  }
  Window* window = popup_window(desktop());
  if (!window) return {};
  return shell::place_popup(desktop(), *window, *popup_);
}

void ShellApp::hide_popup_window() {
  if (!desktop().on_ui_thread()) {
    desktop().run_on_ui([self = shared_from_this()] { self->hide_popup_window(); });
    return;
  }
  shell::hide_popup_window(desktop());
}

void ShellApp::exit(int code) {
  desktop().exit(code);
}

void ShellApp::toggle_engine() {
  std::optional<app::App> handle = app();
  if (!handle) return;
  // The handle is copied into the task, so the state it points to lives until the toggle finishes.
  rt::spawn(runtime_.executor, [handle = *handle] { return toggle_from_tray(handle); });
}

void ShellApp::show_popup() {
  if (!desktop().on_ui_thread()) {
    desktop().run_on_ui([self = shared_from_this()] { self->show_popup(); });
    return;
  }
  show_popup_window(desktop(), *popup_);
}

void ShellApp::hide_popup() {
  hide_popup_window();
}

void ShellApp::prepare_popup() {
  // A hidden window only is prepared; a visible one is left untouched.
  if (Window* window = popup_window(desktop()); window && !window->is_visible()) window->prepare();
}

void ShellApp::set_anchor(double x, double y) {
  // Once set, this flag makes `icon_placed` ignore every later icon position.
  clicked_ = true;
  set_popup_anchor(*popup_, x, y);
}

void ShellApp::icon_placed(double x, double y) {
  if (clicked_) return;
  set_popup_anchor(*popup_, x, y);
  // Re-places the popup only if it is already showing, dropping any placement error; a hidden
  // popup picks up the new anchor when it is next shown.
  if (Window* window = popup_window(desktop()); window && window->is_visible()) {
    (void)shell::place_popup(desktop(), *window, *popup_);
  }
}

void ShellApp::quit() {
  desktop().exit(0);
}

}  // namespace brindlemoor::shell
