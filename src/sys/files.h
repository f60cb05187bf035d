#pragma once
// Small whole-file operations for the system files the program changes while it is on.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "rt/error.h"
#include "sys/user.h"

namespace brindlemoor::sys {

// The whole file; nullopt when it does not exist.
Result<std::optional<std::string>> read_file(const std::filesystem::path& path);

// Replaces `path` with `contents` through a sibling temporary file (created without following a link, flushed
// to disk, then renamed over the target), keeping the mode and owner of the file it replaces (new files:
// 0644).
Result<void> replace_file(const std::filesystem::path& path, std::string_view contents);

}  // namespace brindlemoor::sys

namespace brindlemoor::sys {

// The program's own files (settings, usage, the sign-in entry) live in a user's folder and may be handled by
// root for that user. With a `FileUser` every step runs with that user's rights (sys/user.h), so a link the
// user planted anywhere on the path cannot lead root's writes anywhere the user could not write; without one
// the process's own rights apply. None of these follows a link at the temporary name, and a file replaced
// keeps its permission bits.

// The whole file when it is a regular file of at most `limit` bytes; nullopt when it does not exist. A FIFO,
// a device or anything else is refused without being read or waited for, and so is a larger file.
Result<std::optional<std::string>> read_user_file(const std::filesystem::path& path, std::size_t limit,
                                                  const std::optional<FileUser>& user = std::nullopt);

// Creates `folder` and its missing parents, private to their owner (0700).
Result<void> create_user_folders(const std::filesystem::path& folder,
                                 const std::optional<FileUser>& user = std::nullopt);

// Writes `bytes` to `temporary` (a sibling of `target`, created anew), flushes it to the disk and renames it
// over `target`; a link at `target` is replaced, not followed. The file keeps the permission bits of the file
// it replaces; a new one is private to its owner (0600). A temporary file left by a failed write stays. The
// error names the file that could not be written or replaced.
Result<void> replace_user_file(const std::filesystem::path& target, const std::filesystem::path& temporary,
                               std::string_view bytes, const std::optional<FileUser>& user = std::nullopt);

// Removes the file at `path`; one that is not there counts as removed.
Result<void> remove_user_file(const std::filesystem::path& path,
                              const std::optional<FileUser>& user = std::nullopt);

// Renames `from` to `to` unless something exists under `to` already (an error of kind already_exists).
Result<void> rename_user_file(const std::filesystem::path& from, const std::filesystem::path& to,
                              const std::optional<FileUser>& user = std::nullopt);

}  // namespace brindlemoor::sys
