#pragma once
// The desktop toolkit as the windowed program drives it: its desktop (windows, monitors, UI thread), its
// tray, creating the configured windows at the ready event, and the event loop.

#include <functional>
#include <string_view>

#include "rt/error.h"
#include "shell/bridge.h"
#include "shell/context.h"
#include "shell/desktop.h"
#include "shell/tray.h"

namespace brindlemoor::shell {

// Called on the UI thread.
struct ToolkitHandlers {
  std::function<void(PageCall)> page_call;
  // A close request of the window `label`: true prevents the close.
  std::function<bool(std::string_view label)> close_requested;
  std::function<void(const TrayMenuEvent&)> tray_menu;
  std::function<void(const TrayIconEvent&)> tray_icon;
};

class Toolkit {
 public:
  virtual ~Toolkit() = default;
  virtual Desktop& desktop() = 0;
  virtual TrayBackend& tray() = 0;
  // Connects to the desktop; its error means the application cannot be built.
  virtual Result<void> init() = 0;
  virtual void set_handlers(ToolkitHandlers handlers) = 0;
  // Runs the event loop. On its ready event the configured windows are created, then `ready` runs; an error
  // of either ends the loop and comes back here. Otherwise the code asked for through Desktop::exit.
  virtual Result<int> run(const AppContext& context, std::function<Result<void>()> ready) = 0;
  // Desktop::restart was asked for.
  virtual bool restart_requested() const = 0;
};

}  // namespace brindlemoor::shell
