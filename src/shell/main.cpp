// The program entry: console mode with "--headless", the tray program otherwise.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "shell/gtk/toolkit.h"
#include "shell/run.h"
#include "shell/system.h"

#ifndef BM_AUTOMATION
#define BM_AUTOMATION 0
#endif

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
