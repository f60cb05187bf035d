/*
 * Thin helpers over the desktop that look up the popup by its label on each call, so a window that
 * is gone is simply skipped. Placement chooses a monitor, then hands the arithmetic to
 * `compute_placement`.
 */
#include "shell/popup.h"

namespace brindlemoor::shell {

Window* popup_window(Desktop& desktop) {
  return desktop.window(popup_label);
}

bool popup_visible(Desktop& desktop) {
  Window* window = popup_window(desktop);
  return window && window->is_visible();
}

void set_popup_anchor(app::PopupState& popup, double x, double y) {
  popup.set_anchor(app::ScreenPoint{x, y});
}

Result<void> place_popup(Desktop& desktop, Window& window, const app::PopupState& popup) {
  const std::optional<app::ScreenPoint> anchor = popup.anchor();
  std::optional<Monitor> at_anchor;
  if (anchor) {
    // The anchor's monitor is queried first, and a query failure returns before the window's own
    // monitor is asked. A point on no monitor falls back to the window's monitor.
    Result<std::optional<Monitor>> found = desktop.monitor_from_point(anchor->x, anchor->y);
    if (!found) return fail(found.error());
    at_anchor = *found;
  }
  Result<std::optional<Monitor>> own = window.current_monitor();
  if (!own) return fail(own.error());
  const std::optional<Monitor> monitor = at_anchor ? at_anchor : *own;
  if (!monitor) return {};

  const Placement placement = compute_placement(*monitor, anchor, popup.height(), window.page_zoom());
  // Size is set before position, and a size failure skips the move.
  if (Result<void> sized = window.set_size(placement.width, placement.height); !sized) return sized;
  return window.set_position(placement.x, placement.y);
}

void show_popup_window(Desktop& desktop, const app::PopupState& popup) {
  Window* window = popup_window(desktop);
  if (!window) return;
  (void)place_popup(desktop, *window, popup);
  (void)window->show();
  (void)window->set_focus();
}

void hide_popup_window(Desktop& desktop) {
  if (Window* window = popup_window(desktop)) (void)window->hide();
}

}  // namespace brindlemoor::shell
