/*
 * read_file returns a whole file's bytes, with an empty optional for a missing file. replace_file
 * writes new contents to a sibling temporary file with the old file's mode and owner, flushes it,
 * and renames it over the target. A reader then sees either the old text or the new.
 */
#include "sys/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "sys/fd.h"

namespace brindlemoor::sys {

Result<std::optional<std::string>> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // Only ENOENT counts as absent; any other open error fails.
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(Error::last_os());
  }
  std::string contents;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      contents.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return fail(Error::last_os());
    }
  }
  return std::optional<std::string>(std::move(contents));
}

Result<void> replace_file(const std::filesystem::path& link_or_file, std::string_view contents) {
  // A file kept elsewhere behind a link is replaced there, so that the link stays.
  std::error_code ec;
  std::filesystem::path path = link_or_file;
  if (std::filesystem::is_symlink(link_or_file, ec)) {
    // Resolving every link puts the temporary file and the rename in the target's own folder.
    path = std::filesystem::canonical(link_or_file, ec);
    if (ec) return fail(Error::from(ec));
  }
  mode_t mode = 0644;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  // When there is no file to stat, the mode stays 0644 and the owner is left alone.
  if (struct stat st; ::stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    uid = st.st_uid;
    gid = st.st_gid;
  }

  std::filesystem::path temporary = path;
  temporary += ".brindlemoor.tmp";
  ::unlink(temporary.c_str());  // left by an interrupted write; a link is removed, never followed
  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail(Error::last_os());
  auto give_up = [&](Error error) {
    ::unlink(temporary.c_str());
    return fail(std::move(error));
  };
  // The mode given to open is narrowed by the umask; the owner stays that of the file replaced.
  if (::fchmod(fd.get(), mode) != 0) return give_up(Error::last_os());
  // A uid of -1 means there was no old file. Changing to another owner needs privilege, and when
  // that is refused the whole replacement is given up.
  if ((uid != static_cast<uid_t>(-1)) && ::fchown(fd.get(), uid, gid) != 0) return give_up(Error::last_os());
  while (!contents.empty()) {
    const ssize_t n = ::write(fd.get(), contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(Error::last_os());
    }
    // Short writes move forward by what was written.
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data is flushed before the rename, so after a crash the name does not point at unwritten
  // contents.
  if (::fsync(fd.get()) != 0) return give_up(Error::last_os());
  // release keeps Fd from closing the descriptor a second time. A failing close counts as a failed
  // write.
  if (::close(fd.release()) != 0) return give_up(Error::last_os());
  // rename replaces the target in one step, within the same folder.
  if (::rename(temporary.c_str(), path.c_str()) != 0) return give_up(Error::last_os());
  return {};
}

}  // namespace brindlemoor::sys
