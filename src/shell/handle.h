#pragma once
// The windowed program's application handle: the toolkit, the built-in context, the runtime and the managed
// state (popup placement, the tray's cache, the application state once set-up has made it, the instance
// slot). It is the core's `ShellServices` and the tray's actions.

#include <asio/any_io_executor.hpp>
#include <asio/thread_pool.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "app/elevation.h"
#include "app/shell.h"
#include "app/state.h"
#include "shell/bridge.h"
#include "shell/context.h"
#include "shell/toolkit.h"
#include "shell/tray.h"
#include "sys/instance.h"

namespace brindlemoor::shell {

// The single-instance guard kept for the exit; emptied by the exit hook only.
struct InstanceSlot {
  std::mutex mutex;
  std::optional<sys::InstanceGuard> guard;
};

// Where the program's tasks run.
struct RuntimeHandle {
  asio::any_io_executor executor;
  asio::thread_pool* blocking = nullptr;
  // Single-threaded contexts for the engine's stack and its flows.
  std::vector<asio::any_io_executor> stack_executors;
};

class ShellApp final : public app::ShellServices,
                       public TrayActions,
                       public std::enable_shared_from_this<ShellApp> {
 public:
  ShellApp(Toolkit& toolkit, const AppContext& context, RuntimeHandle runtime);
  ~ShellApp() override;

  Desktop& desktop() { return toolkit_.desktop(); }
  TrayBackend& tray_backend() { return toolkit_.tray(); }
  const AppContext& context() const { return context_; }
  const RuntimeHandle& runtime() const { return runtime_; }
  const std::shared_ptr<app::PopupState>& popup() const { return popup_; }
  TrayState& tray_state() { return tray_state_; }
  PluginRegistry& plugins() { return plugins_; }

  // Managed state registered by the set-up step.
  void manage_state(std::shared_ptr<app::AppState> state);
  // The core's application handle; none before set-up has registered the state.
  std::optional<app::App> app() const;
  // Registered once by set-up; none before.
  std::shared_ptr<InstanceSlot> instance_slot() const;
  void manage_instance_slot(std::shared_ptr<InstanceSlot> slot);
  // The show-event thread, joined at the exit once the instance guard is released (its wait then ends).
  void keep_show_thread(std::thread thread);
  void join_show_thread();

  // Requested when the program begins to end: long jobs on the blocking pool (an update's download) watch it
  // and give up, so that the pool's join at the end does not wait for them.
  std::stop_token ending() const { return ending_.get_token(); }
  void begin_ending() { ending_.request_stop(); }

  // One call of the page (UI thread).
  void handle_page_call(PageCall call);

  // app::ShellServices
  Result<void> update_tray(bool on, std::string_view tooltip) override;
  bool popup_visible() override;
  void emit_status(const std::string& payload) override;
  bool has_popup_window() override;
  Result<void> place_popup() override;
  void hide_popup_window() override;
  void exit(int code) override;

  // TrayActions (UI thread)
  void toggle_engine() override;
  void show_popup() override;
  void hide_popup() override;
  void prepare_popup() override;
  void set_anchor(double x, double y) override;
  // Until the first click the icon's place is the anchor: the popup shown at start moves next to the icon
  // once the tray has put it somewhere, wherever the panel is.
  void icon_placed(double x, double y) override;
  void quit() override;

 private:
  Toolkit& toolkit_;
  const AppContext& context_;
  RuntimeHandle runtime_;
  std::shared_ptr<app::PopupState> popup_ = std::make_shared<app::PopupState>();
  TrayState tray_state_;
  // A left click has set the anchor (UI thread only).
  bool clicked_ = false;
  PluginRegistry plugins_;

  mutable std::mutex managed_mutex_;
  std::shared_ptr<app::AppState> state_;
  // The privileged helper that runs the engine while this program has no rights.
  std::shared_ptr<app::Elevation> elevation_ = std::make_shared<app::Elevation>();
  std::shared_ptr<InstanceSlot> instance_slot_;
  std::thread show_thread_;
  std::stop_source ending_;
};

}  // namespace brindlemoor::shell
