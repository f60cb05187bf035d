#pragma once
// A file that a privileged tool reads by path while nobody else can reach it: written anew into a folder that
// only this process's user can enter, on a path whose every folder belongs to that user or to root and that
// nobody else could rename or replace. The file is removed when its guard ends.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "rt/error.h"

namespace brindlemoor::sys {

class PrivateFile {
 public:
  // Creates `folder` (0700) when it is missing, checks the path up to it, and writes `bytes` to a new file
  // `name` in it (0600, never through a link, never into a file that exists: one left by an earlier run is
  // removed first). The error says which check or step failed.
  static Result<PrivateFile> write(const std::filesystem::path& folder, std::string_view name,
                                   std::span<const std::uint8_t> bytes);

  PrivateFile(PrivateFile&& other) noexcept;
  PrivateFile& operator=(PrivateFile&&) = delete;
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;
  ~PrivateFile();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit PrivateFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace brindlemoor::sys
