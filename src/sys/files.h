#pragma once
// Small whole-file operations for the system files the program changes while it is on.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "rt/error.h"

namespace brindlemoor::sys {

// The whole file; nullopt when it does not exist.
Result<std::optional<std::string>> read_file(const std::filesystem::path& path);

// Replaces `path` with `contents` through a sibling temporary file (created without following a link, flushed to
// disk, then renamed over the target), keeping the mode and owner of the file it replaces (new files: 0644).
Result<void> replace_file(const std::filesystem::path& path, std::string_view contents);

}  // namespace brindlemoor::sys
