#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sys/files.h"
#include "sys/linux/fd.h"

namespace brindlemoor::sys {
namespace {

std::filesystem::path parent_of(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// Gives `fd` (something just created inside `folder`) to the owner of that folder when we are root.
void give_to_folder_owner(int fd, const std::filesystem::path& folder) {
  if (::geteuid() != 0) return;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return;
  if (st.st_uid == 0 && st.st_gid == 0) return;
  (void)::fchown(fd, st.st_uid, st.st_gid);
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<void> create_user_folders(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::os(ENOTDIR));
  }
  const auto parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    if (auto made = create_user_folders(parent); !made) return made;
  }
  if (::mkdir(folder.c_str(), 0755) != 0) {
    if (errno == EEXIST) return {};
    return fail(Error::last_os());
  }
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.valid()) give_to_folder_owner(dir.get(), parent_of(folder));
  return {};
}

Result<void> replace_user_file(const std::filesystem::path& target, const std::filesystem::path& temporary,
                               std::string_view bytes) {
  // A link or a file planted under the temporary name is removed, never written through: O_EXCL together with
  // O_NOFOLLOW creates a new inode or fails.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return fail(Error::last_os());
  Fd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file.valid()) return fail(Error::last_os());
  const auto folder = parent_of(target);
  give_to_folder_owner(file.get(), folder);
  if (auto written = write_all(file.get(), bytes); !written) return written;
  if (::fsync(file.get()) != 0) return fail(Error::last_os());
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(Error::last_os());
  // Make the rename itself durable; a failure here loses nothing that is not already on its way.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) (void)::fsync(dir.get());
  return {};
}

}  // namespace brindlemoor::sys
