// The program entry: console mode with "--headless", the tray program otherwise.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "shell/flags.h"
#include "shell/gtk/toolkit.h"
#include "shell/run.h"
#include "shell/system.h"
#include "sys/signals.h"

#ifndef BM_AUTOMATION
#define BM_AUTOMATION 0
#endif

namespace {

// Console mode ends through its turn-off on Ctrl-C or SIGTERM however early they come: from the first
// instruction, before the libraries initialise, both wait (pending, not lost) for the listener that console
// mode starts. The tray program leaves them to its toolkit. Runs before anything is set up: it only looks.
void hold_termination_in_console_mode(int argc, char** argv, char** /*envp*/) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && std::string_view(argv[i]) == brindlemoor::shell::headless_flag) {
      brindlemoor::sys::hold_signals({SIGINT, SIGTERM});
      return;
    }
  }
}
BM_AT_FIRST_INSTRUCTION(hold_termination_in_console_mode);

}  // namespace

int main(int argc, char** argv) {
  using namespace brindlemoor::shell;
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv, argv + argc);
  const RunSystem system = system_run(
      args, [] { return gtk::make_toolkit(gtk::ToolkitOptions{.automation_allowed = BM_AUTOMATION != 0}); });
  const int code = run(args, system);
  // The event loop's end is the process's end: the windows, the web processes and the detached show-event
  // thread go with it.
  std::fflush(nullptr);
  std::_Exit(code);
}
