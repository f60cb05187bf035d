#pragma once
// Starting the program anew: a new process of the given executable with the given arguments, not waited for.

#include <filesystem>
#include <span>
#include <string>

#include "rt/error.h"

namespace brindlemoor::sys {

// `arguments` without the program's name; the child keeps this process's environment.
Result<void> start_program(const std::filesystem::path& program, std::span<const std::string> arguments);

}  // namespace brindlemoor::sys
