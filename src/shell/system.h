#pragma once
// The real system around the entry and the set-up step: console mode, the instance guard, the context
// thread, the engine's route clean-up, the folders and the sign-in entry.

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "shell/run.h"
#include "shell/toolkit.h"
#include "shell/windowed.h"

namespace brindlemoor::shell {

SetupSystem system_setup(const RuntimeHandle& runtime);

// `args` are the program's own (name included), kept for a restart.
RunSystem system_run(std::span<const std::string> args,
                     std::function<std::unique_ptr<Toolkit>()> make_toolkit,
                     std::function<void(PluginRegistry&, ShellApp&)> register_plugins = {});

}  // namespace brindlemoor::shell
