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

// Replaces `path` with `contents` through a sibling temporary file (created without following a link, flushed
// to disk, then renamed over the target), keeping the mode and owner of the file it replaces (new files:
// 0644).
Result<void> replace_file(const std::filesystem::path& path, std::string_view contents);

}  // namespace brindlemoor::sys

namespace brindlemoor::sys {

// The program's own files (settings, usage, the sign-in entry) may be written by root into a user's folder.
// These never follow a link at the temporary name, reach the disk before they replace the old file, and leave
// whatever they create owned by the user of the folder that holds it.

// Creates `folder` and its missing parents; as root, each folder created is given to the owner of its parent.
Result<void> create_user_folders(const std::filesystem::path& folder);

// Writes `bytes` to `temporary` (a sibling of `target`, created anew), flushes it to the disk and renames it
// over `target`; a link at `target` is replaced, not followed. A temporary file left by a failed write stays.
Result<void> replace_user_file(const std::filesystem::path& target, const std::filesystem::path& temporary,
                               std::string_view bytes);

}  // namespace brindlemoor::sys
