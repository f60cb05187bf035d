#pragma once
// What the shell's logic needs of the desktop toolkit: the one window by its label, the monitors, the UI
// thread and the way out of the event loop. The toolkit layer (shell/gtk/) implements it; tests use fakes.
//
// Window operations and monitor queries run on the UI thread only. `is_visible`, `run_on_ui`, `emit` and
// `exit` may be called from any thread and never wait for the UI thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "rt/error.h"
#include "shell/placement.h"

namespace brindlemoor::shell {

inline constexpr std::string_view popup_label = "popup";

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  // Any thread: the flag the UI thread keeps.
  virtual bool is_visible() const = 0;
  // UI thread: does ahead, while the window stays hidden, what makes its next show slow; a hint that a show
  // may come soon, which it need not.
  virtual void prepare() {}
  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> set_focus() = 0;
  // Physical pixels.
  virtual Result<void> set_size(std::uint32_t width, std::uint32_t height) = 0;
  virtual Result<void> set_position(std::int32_t x, std::int32_t y) = 0;
  // The monitor the window is on; none when the toolkit knows none.
  virtual Result<std::optional<Monitor>> current_monitor() = 0;
  // Logical pixels per CSS pixel of the page: above 1 when the desktop's text is set larger, which the web
  // engine applies to the whole page.
  virtual double page_zoom() const { return 1.0; }
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  // The window with exactly this label, or null.
  virtual Window* window(std::string_view label) = 0;
  // The monitor containing the point (physical screen pixels); none when no monitor does.
  virtual Result<std::optional<Monitor>> monitor_from_point(double x, double y) = 0;
  virtual bool on_ui_thread() const = 0;
  // Queues `job` for the UI thread and returns at once.
  virtual void run_on_ui(std::function<void()> job) = 0;
  // Sends `event` with a JSON payload to the page of the window `label`; dropped when that cannot be done.
  virtual void emit(std::string_view label, std::string_view event, std::string payload_json) = 0;
  // Asks the event loop to end with `code`; the exit hook runs once it has.
  virtual void exit(int code) = 0;
  // As exit(0), and the program starts anew after the exit hook.
  virtual void restart() = 0;
};

}  // namespace brindlemoor::shell
