#pragma once
// The single-instance guard of the program, for the current user's session: taken by tray mode and console
// mode at start, asked to show the popup by a second start. The platform's guard lives in sys/instance.h.

#include <optional>

#include "rt/error.h"
#include "sys/instance.h"

namespace brindlemoor::app {

using sys::InstanceGuard;
using sys::ShowEvent;

// A guard (this process is the instance), none (another instance runs), or the failure of the check.
Result<std::optional<InstanceGuard>> acquire_instance();

// Asks the running instance to show its popup.
Result<void> signal_running_instance();

}  // namespace brindlemoor::app
