#pragma once
// Restarting the program: the executable and arguments are saved when the program starts, because an
// installed update replaces the file and the running process then no longer has a path to it.

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "rt/error.h"

namespace brindlemoor::update {

struct ProgramStart {
  std::filesystem::path executable;
  std::vector<std::string> arguments;  // without the program name

  // This process's executable and `argv` (the program name first, as main receives it).
  static Result<ProgramStart> capture(std::span<const std::string> argv);

  // What the new copy is started with: the same arguments without "--autostart", so that a restart the user
  // asked for shows its popup.
  std::vector<std::string> restart_arguments() const;
};

// Starts the program saved in `start` anew. The caller runs the exit handling first (engine off, usage saved,
// single-instance guard released) and ends this process afterwards.
Result<void> start_again(const ProgramStart& start);

}  // namespace brindlemoor::update
