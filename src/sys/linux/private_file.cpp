/*
 * Writes bytes into a file inside a folder that only the current user can reach, and removes that
 * file when the PrivateFile naming it is destroyed. write validates the name, creates the folder
 * if needed, and vets every folder on the path with check_path. It then opens the folder once, and
 * its owner and mode check, the old file's removal and the new file's creation all act through
 * that descriptor. write_all stores and flushes the contents. A moved-from PrivateFile has an
 * empty path and deletes nothing.
 */
#include "sys/private_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sys/fd.h"

namespace brindlemoor::sys {
namespace {

// Every rejected folder is reported as permission_denied, naming the folder and the reason.
std::unexpected<Error> unsafe_folder(const std::filesystem::path& folder, std::string_view why) {
  return fail(ErrorKind::permission_denied,
              fmt::format("the folder {} is not safe: {}", folder.string(), why));
}

// Every folder from the root down to `folder`, none a link, each owned by root or by this user, and none
// that another user may change, unless it is sticky (then no one else may rename what this user or root
// owns in it, as in /tmp).
Result<void> check_path(const std::filesystem::path& folder) {
  const uid_t self = ::geteuid();
  std::filesystem::path step;
  // For an absolute path the root comes first, so step grows "/", "/home", "/home/me".
  for (const auto& part : folder) {
    step /= part;
    struct stat info{};
    // lstat reports a link at any step as a link instead of following it.
    if (::lstat(step.c_str(), &info) != 0)
      return fail(Error::last_os().context(fmt::format("looking at {}", step.string())));
    if (S_ISLNK(info.st_mode)) return unsafe_folder(folder, fmt::format("{} is a link", step.string()));
    if (!S_ISDIR(info.st_mode))
      return unsafe_folder(folder, fmt::format("{} is not a folder", step.string()));
    // Root is accepted as an owner besides this user, so system folders such as / and /usr pass.
    if (info.st_uid != 0 && info.st_uid != self) {
      return unsafe_folder(folder, fmt::format("{} belongs to another user", step.string()));
    }
    // A folder writable by group or others passes only when its sticky bit is set.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
      return unsafe_folder(folder, fmt::format("{} may be changed by other users", step.string()));
    }
  }
  return {};
}

// Loops because write may accept fewer bytes than asked, retrying after EINTR; fsync runs before
// success is reported so the contents are on disk.
Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::last_os());
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return fail(Error::last_os());
  return {};
}

}  // namespace

Result<PrivateFile> PrivateFile::write(const std::filesystem::path& folder, std::string_view name,
                                       std::span<const std::uint8_t> bytes) {
  // Rejecting slashes, "." and ".." keeps the file directly inside folder.
  if (!folder.is_absolute() || name.empty() || name.find('/') != std::string_view::npos || name == "." ||
      name == "..") {
    return fail(ErrorKind::invalid_input, "a private file needs an absolute folder and a plain file name");
  }
  // An existing folder is accepted here and judged by the checks that follow.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(Error::last_os().context(fmt::format("creating {}", folder.string())));
  }
  if (auto checked = check_path(folder); !checked) return fail(checked.error());
  // O_NOFOLLOW refuses a link as the last component, and O_DIRECTORY refuses anything that is not
  // a folder.
  const Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return fail(Error::last_os().context(fmt::format("opening {}", folder.string())));
  struct stat info{};
  if (::fstat(dir.get(), &info) != 0) return fail(Error::last_os());
  // The folder itself: this user's alone.
  if (info.st_uid != ::geteuid() || (info.st_mode & 0077) != 0) {
    return unsafe_folder(folder, "others may enter it");
  }

  const std::string file(name);
  // Removing an earlier file of that name first lets the O_EXCL create succeed; a file that is not
  // there is fine.
  if (::unlinkat(dir.get(), file.c_str(), 0) != 0 && errno != ENOENT) {
    return fail(Error::last_os().context(fmt::format("removing an old {}", file)));
  }
  // O_EXCL with O_NOFOLLOW fails on anything already at the name, including a link created since
  // the removal, rather than writing through it.
  const Fd out(::openat(dir.get(), file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return fail(Error::last_os().context(fmt::format("creating {}", file)));
  // Made before writing, so a failed write returns through its destructor and removes the partial
  // file.
  PrivateFile created(folder / file);
  if (auto written = write_all(out.get(), bytes); !written) {
    return fail(written.error().context(fmt::format("writing {}", created.path().string())));
  }
  return created;
}

// Clearing other's path leaves exactly one object responsible for deleting the file.
PrivateFile::PrivateFile(PrivateFile&& other) noexcept : path_(std::move(other.path_)) {
  other.path_.clear();
}

// Errors from unlink are ignored, since a file already gone leaves nothing to do.
PrivateFile::~PrivateFile() {
  if (!path_.empty()) (void)::unlink(path_.c_str());
}

}  // namespace brindlemoor::sys
