#pragma once
// The windowed program from its context: the runtime, the application handle with its commands and hooks,
// the toolkit's event loop with the set-up step on its ready event, and the exit hook when the loop ends.

#include <functional>

#include "shell/handle.h"
#include "shell/run.h"
#include "shell/setup.h"
#include "shell/toolkit.h"

namespace brindlemoor::shell {

struct WindowedSystem {
  std::function<SetupSystem(const RuntimeHandle&)> setup_system;
  // Adds shell commands beyond the core's (the updater's, say).
  std::function<void(PluginRegistry&, ShellApp&)> register_plugins;
  // Starts the program anew (after the exit hook, when the page asked for a restart).
  std::function<void()> restart;
  // Whether the program can be started anew; a restart that the page asks for is refused with this error
  // instead of ending the program for nothing.
  std::function<Result<void>()> restartable;
  // Whether this process may run the engine itself (it has administrator rights); without the answer it is
  // taken to.
  std::function<bool()> runs_engine;
};

WindowedOutcome run_windowed(AppContext& context, SetupArgs args, Toolkit& toolkit,
                             const WindowedSystem& system);

}  // namespace brindlemoor::shell
