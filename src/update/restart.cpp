/*
 * Records how this process was started and later starts a detached copy from that record, leaving
 * out "--autostart".
 */
#include "update/restart.h"

#include <algorithm>

#include "sys/process.h"
#include "sys/program.h"

namespace brindlemoor::update {

Result<ProgramStart> ProgramStart::capture(std::span<const std::string> argv) {
  auto executable = sys::executable_path();
  if (!executable) return fail(executable.error());
  ProgramStart start{std::move(*executable), {}};
  // argv[0] is the program name, so it is dropped; an empty argv gives an empty argument list.
  if (!argv.empty()) start.arguments.assign(argv.begin() + 1, argv.end());
  return start;
}

std::vector<std::string> ProgramStart::restart_arguments() const {
  std::vector<std::string> out;
  // Every "--autostart" is removed wherever it stands and however often it appears; all other
  // arguments keep their order.
  std::copy_if(arguments.begin(), arguments.end(), std::back_inserter(out),
               [](const std::string& argument) { return argument != "--autostart"; });
  return out;
}

Result<void> start_again(const ProgramStart& start) {
  return sys::start_detached(start.executable, start.restart_arguments());
}

}  // namespace brindlemoor::update
