#pragma once
// The desktop toolkit on Linux: GTK 3 with a WebKitGTK view for the page and a StatusNotifierItem or a
// GtkStatusIcon for the tray. Only this folder includes GTK and WebKit headers.

#include <memory>

#include "shell/toolkit.h"

namespace brindlemoor::shell::gtk {

struct ToolkitOptions {
  // Lets a WebDriver session drive the page (the test build only).
  bool automation_allowed = false;
};

std::unique_ptr<Toolkit> make_toolkit(ToolkitOptions options);

}  // namespace brindlemoor::shell::gtk
