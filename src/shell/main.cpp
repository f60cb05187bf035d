// The program entry. "--headless" anywhere on the command line hands the whole run to console mode; the tray
// application is not part of this build yet.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app/headless.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (std::find(args.begin() + std::min<std::ptrdiff_t>(1, argc), args.end(),
                brindlemoor::app::kHeadlessFlag) != args.end()) {
    return brindlemoor::app::headless_main(args);
  }
  std::fputs(
      "brindlemoor: only console mode is available in this build: run it with --headless [--config "
      "<folder>]\n",
      stderr);
  return 1;
}
