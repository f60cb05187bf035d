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

inline constexpr std::string_view elevated_flag = "--elevated";
inline constexpr std::string_view turn_on_flag = "--turn-on";

// "--elevated --turn-on": the relaunch's parameters as one text (the Windows form).
std::string relaunch_parameters();
// The same as an argument vector.
std::vector<std::string> relaunch_arguments();

// Effective uid 0 or CAP_NET_ADMIN; asked anew on every call.
bool is_administrator();

// A start at sign-in runs with the highest rights its user has: when the engine was saved "on" and this start
// has no rights, it relaunches itself elevated with "--elevated --turn-on --autostart" (no popup). Only users
// who may administer the machine do so; the installed polkit rule lets their active local session start
// exactly that command line without a password prompt. Anyone else starts with the engine off, as without
// rights.
std::vector<std::string> sign_in_relaunch_arguments();
bool relaunch_at_sign_in(bool autostart, bool administrator, bool saved_on, bool may_administer);

// Starts the program again elevated with the relaunch arguments. Succeeds once the elevated copy has
// announced itself on `started` (the instance guard's successor event); fails with "the administrator prompt
// was cancelled" when the prompt did not lead to a start. The caller then asks the application to exit.
Result<void> relaunch_elevated(const std::shared_ptr<sys::Event>& started);
// The same with the sign-in relaunch arguments.
Result<void> relaunch_elevated_at_sign_in(const std::shared_ptr<sys::Event>& started);

struct App;
// The set-up step's way back on at sign-in: relaunches on the blocking pool (the prompt may take its time)
// and asks the application to exit once the elevated copy has announced itself. A refused relaunch leaves
// this instance running with the engine off, as a start without rights always is.
void start_sign_in_relaunch(const App& app);

}  // namespace brindlemoor::app
