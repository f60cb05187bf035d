#pragma once
// The popup window: found by its label, shown, hidden and focused, asked whether visible, and placed next to
// the taskbar on the monitor of the last tray click (before any click, on its own monitor). Every operation
// copes with a missing window. Operations other than `popup_visible` and `set_popup_anchor` run on the UI
// thread.

#include "app/shell.h"
#include "rt/error.h"
#include "shell/desktop.h"

namespace brindlemoor::shell {

Window* popup_window(Desktop& desktop);
// False when the window is missing.
bool popup_visible(Desktop& desktop);
void set_popup_anchor(app::PopupState& popup, double x, double y);
// Sizes and positions the window; the first failing query or change ends it with that error. No monitor at
// all changes nothing.
Result<void> place_popup(Desktop& desktop, Window& window, const app::PopupState& popup);
// Places (failure dropped), shows and focuses the window (each failure dropped, focus asked for even when
// showing failed).
void show_popup_window(Desktop& desktop, const app::PopupState& popup);
void hide_popup_window(Desktop& desktop);

}  // namespace brindlemoor::shell
