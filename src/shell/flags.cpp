/*
 * Reads the tray program's command line and writes its usage, version and error texts. has_arg and
 * unknown_argument compare whole arguments exactly. The first argument is the program's path:
 * has_arg includes it, while unknown_argument and restart_arguments skip it. restart_arguments
 * rebuilds the argument list for a restart.
 */
#include "shell/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "app/status.h"

namespace brindlemoor::shell {

bool has_arg(std::span<const std::string> args, std::string_view flag) {
  // Searches the whole span, the program path included, and needs an exact match: "--turn-on=1"
  // does not count as "--turn-on".
  return std::ranges::any_of(args, [flag](const std::string& arg) { return arg == flag; });
}

std::optional<std::string> unknown_argument(std::span<const std::string> args) {
  constexpr std::string_view known[] = {help_flag,    version_flag,   headless_flag,
                                        turn_on_flag, autostart_flag, elevated_flag};
  // min keeps subspan in range, so an empty argument list checks nothing instead of failing.
  for (const std::string& arg : args.subspan(std::min<std::size_t>(1, args.size()))) {
    // Only the first unknown argument is returned: for {"prog", "--turnon", "--x"} the answer is
    // "--turnon".
    if (std::ranges::find(known, arg) == std::end(known)) return arg;
  }
  return std::nullopt;
}

std::string unknown_argument_text(std::string_view argument) {
  return fmt::format("brindlemoor: unknown option '{}'\nTry 'brindlemoor --help' for the options.\n",
                     argument);
}

std::string help_text() {
  return "Usage: brindlemoor [--autostart] [--turn-on]\n"
         "       brindlemoor --headless [--config FOLDER]\n"
         "       brindlemoor --help | --version\n"
         "\n"
         "Spreads this computer's traffic across all its networks at once.\n"
         "\n"
         "Without --headless it runs as a tray program: a left click on its tray icon shows or hides the\n"
         "status popup, a right click opens its menu. One instance runs per login session; a second start\n"
         "shows the running instance's popup.\n"
         "\n"
         "Options:\n"
         "  --autostart      start with the popup hidden, as the sign-in entry does\n"
         "  --turn-on        turn the engine on at start when Brindlemoor has the rights for it\n"
         "  --headless       console mode: turn the engine on and print one status record per second\n"
         "                   as a line of JSON until Ctrl-C or SIGTERM; run it as root, for example\n"
         "                   with sudo\n"
         "  --config FOLDER  console mode: keep settings.json and usage.json in FOLDER\n"
         "  --help           print this text and exit\n"
         "  --version        print the version and exit\n"
         "\n"
         "Exit codes: 0 after a normal end or when another instance already runs; 2 for an unknown\n"
         "option; in console mode 1 on failure and 2 when no configuration folder can be found; 101 after\n"
         "a fatal start-up error.\n"
         "\n"
         "It changes the machine's routes, /etc/gai.conf and /run/brindlemoor while it runs; try it in a\n"
         "network namespace first. See brindlemoor(1).\n";
}

std::string version_text() {
  // The version comes from the app's status module, with a trailing newline for the console.
  return "brindlemoor " + std::string(app::program_version()) + "\n";
}

std::vector<std::string> restart_arguments(std::span<const std::string> args) {
  std::vector<std::string> kept;
  // Drops the path and every "--autostart": {"/usr/bin/brindlemoor", "--autostart", "--turn-on"}
  // becomes {"--turn-on"}. Other flags are kept in their order.
  std::ranges::copy_if(args.subspan(std::min<std::size_t>(1, args.size())), std::back_inserter(kept),
                       [](const std::string& arg) { return arg != autostart_flag; });
  return kept;
}

}  // namespace brindlemoor::shell
