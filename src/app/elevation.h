#pragma once
// Administrator rights: whether the program has them, and relaunching it with them. Turning the engine on
// needs them; without them the program starts an elevated copy of itself that waits for this one to end and
// then turns the engine on.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rt/error.h"
#include "sys/instance.h"

namespace brindlemoor::app {

inline constexpr std::string_view kElevatedFlag = "--elevated";
inline constexpr std::string_view kTurnOnFlag = "--turn-on";

// "--elevated --turn-on": the relaunch's parameters as one text (the Windows form).
std::string relaunch_parameters();
// The same as an argument vector.
std::vector<std::string> relaunch_arguments();

// Effective uid 0 or CAP_NET_ADMIN; asked anew on every call.
bool is_administrator();

// Starts the program again elevated with the relaunch arguments. Succeeds once the elevated copy has
// announced itself on `started` (the instance guard's successor event); fails with "the administrator prompt
// was cancelled" when the prompt did not lead to a start. The caller then asks the application to exit.
Result<void> relaunch_elevated(const std::shared_ptr<sys::Event>& started);

}  // namespace brindlemoor::app
