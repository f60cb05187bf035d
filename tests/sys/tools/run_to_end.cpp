// A stand-in for the privileged helper's install: runs a tool through the system's command runner as the
// helper runs dpkg, and is killed by the test while the tool runs.
//
//   bm_run_to_end PROGRAM OUTPUT_FILE|- [ARG...]
//
// With "-", the tool's output comes back through a pipe (run_with_errors) instead of a file (run_to_end).

#include <cstdio>
#include <string>
#include <vector>

#include "sys/command.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: bm_run_to_end PROGRAM OUTPUT_FILE|- [ARG...]\n", stderr);
    return 2;
  }
  const std::string output = argv[2];
  const std::vector<std::string> args(argv + 3, argv + argc);
  auto runner = brindlemoor::sys::system_command_runner();
  std::puts("running");
  std::fflush(stdout);
  const auto ran =
      output == "-" ? runner->run_with_errors(argv[1], args) : runner->run_to_end(argv[1], args, output);
  if (!ran) {
    std::fprintf(stderr, "%s\n", ran.error().message().c_str());
    return 1;
  }
  std::fwrite(ran->output.data(), 1, ran->output.size(), stdout);
  return ran->exit_code;
}
