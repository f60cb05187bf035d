#pragma once
// The program's own process: its executable, and starting a copy of it with administrator rights.

#include <filesystem>
#include <span>
#include <string>

#include "rt/error.h"

namespace brindlemoor::sys {

// The full path of the running program's executable.
Result<std::filesystem::path> executable_path();

}  // namespace brindlemoor::sys
