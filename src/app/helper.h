#pragma once
// The privileged helper: the engine and the application state, run with administrator rights for the user
// who started it through pkexec, with no toolkit, no display and no listening socket. It reads checked
// requests from its standard input and writes replies and a status each second to its standard output (see
// app/helper_protocol.h). When its input ends (the tray program quit, crashed or was killed) or after a
// stream of refused requests, it turns the engine off, which undoes every change to the machine, and exits.
// It takes no arguments and nothing from its environment but the asking user's id.

#include <span>
#include <string>
#include <string_view>

#include "rt/error.h"

namespace brindlemoor::app {

// The helper's one command line is its own path: the polkit action and its rule name that path.
inline constexpr std::string_view helper_name = "brindlemoor-helper";

// The exit codes: 0 after a clean end; 2 started wrongly (arguments, not elevated, no asking user); 1 when
// the runtime cannot be built. pkexec's own 126 and 127 are never used. `release_key` is the update
// signing key built into the helper (empty: this build installs no updates). `limits` is how setting the
// helper's own resource limits went (sys::set_fixed_limits, done before anything else).
int helper_main(std::span<const std::string> args, std::string_view release_key, const Result<void>& limits);

}  // namespace brindlemoor::app
