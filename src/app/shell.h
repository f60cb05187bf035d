#pragma once
// What the application core asks of the desktop shell: the tray icon, the popup window and the way out of the
// program. The desktop shell implements `ShellServices`; console mode has no tray and no window and uses
// `NoShell`. `App` is the application handle through which commands, the ticker and the tray reach the
// program's state, the shell and the async runtime.

#include <asio/any_io_executor.hpp>
#include <asio/thread_pool.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "rt/error.h"

namespace brindlemoor::app {

class AppState;
class Elevation;

// A point in physical screen pixels.
struct ScreenPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

// What placing the popup needs: the centre of the tray icon at its last left click (physical pixels; none
// before the first click, never cleared) and the page's content height in logical pixels. Each value has its
// own lock, held only for one copy or one store.
class PopupState {
 public:
  static constexpr double initial_height = 533.0;
  static constexpr double min_height = 100.0;
  static constexpr double max_height = 900.0;

  double height() const {
    std::lock_guard lock(mutex_);
    return height_;
  }
  void set_height(double height) {
    std::lock_guard lock(mutex_);
    height_ = height;
  }
  std::optional<ScreenPoint> anchor() const {
    std::lock_guard lock(anchor_mutex_);
    return anchor_;
  }
  void set_anchor(ScreenPoint point) {
    std::lock_guard lock(anchor_mutex_);
    anchor_ = point;
  }

 private:
  mutable std::mutex mutex_;
  double height_ = initial_height;
  mutable std::mutex anchor_mutex_;
  std::optional<ScreenPoint> anchor_;
};

class ShellServices {
 public:
  virtual ~ShellServices() = default;

  // Shows `on` and `tooltip` in the tray (icon, tooltip, toggle text) when they differ from what it shows.
  virtual Result<void> update_tray(bool on, std::string_view tooltip) = 0;
  // The popup window exists and is visible; false when that cannot be told.
  virtual bool popup_visible() = 0;
  // Sends the event "status" with `payload` (a JSON text) to the popup; a failure is dropped.
  virtual void emit_status(const std::string& payload) = 0;
  // Whether the popup window exists.
  virtual bool has_popup_window() = 0;
  // Sizes and moves the popup for its anchor and the height of the popup state.
  virtual Result<void> place_popup() = 0;
  // Hides the popup when it exists; a failure is dropped.
  virtual void hide_popup_window() = 0;
  // Asks the application to end with `code` through the shell's exit handling.
  virtual void exit(int code) = 0;
};

// Console mode: no tray, no window; nothing to show and nothing to hide.
class NoShell final : public ShellServices {
 public:
  Result<void> update_tray(bool, std::string_view) override { return {}; }
  bool popup_visible() override { return false; }
  void emit_status(const std::string&) override {}
  bool has_popup_window() override { return false; }
  Result<void> place_popup() override { return {}; }
  void hide_popup_window() override {}
  void exit(int) override {}
};

// The application handle. Copies share everything; the runtime behind `executor` and `blocking` must outlive
// every task that holds one.
struct App {
  std::shared_ptr<AppState> state;
  std::shared_ptr<ShellServices> shell;
  std::shared_ptr<PopupState> popup;
  asio::any_io_executor executor;
  asio::thread_pool* blocking = nullptr;
  // The privileged helper's slot: the engine runs there while the tray program has no rights. Null where
  // there is no helper (console mode, the helper itself).
  std::shared_ptr<Elevation> elevation;
};

}  // namespace brindlemoor::app
