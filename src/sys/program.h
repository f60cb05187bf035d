#pragma once
// The program's own executable as a file: replacing it with a new release.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "rt/error.h"

namespace brindlemoor::sys {

// Writes `bytes` to a new file beside `target` (never through a link), gives it the mode of the file it
// replaces (and, as root, its owner), flushes it to the disk and renames it over `target`. A running copy of
// the old program keeps its own file. The error names the step; a folder that cannot be written gives the
// system's "Permission denied" or "Read-only file system" cause.
Result<void> replace_program_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

}  // namespace brindlemoor::sys
