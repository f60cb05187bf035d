#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "sys/fd.h"
#include "sys/files.h"
#include "sys/linux/acting_user.h"

namespace brindlemoor::sys {
namespace {

constexpr mode_t private_file = 0600;
constexpr mode_t private_folder = 0700;

std::filesystem::path parent_of(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

Error failed(std::string_view action, const std::filesystem::path& path, Error cause) {
  return cause.context(fmt::format("{} {}", action, path.string()));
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

Result<void> make_folders(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  struct stat st{};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::os(ENOTDIR));
  }
  const auto parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    if (auto made = make_folders(parent); !made) return made;
  }
  if (::mkdir(folder.c_str(), private_folder) != 0 && errno != EEXIST) return fail(Error::last_os());
  return {};
}

}  // namespace

Result<std::optional<std::string>> read_user_file(const std::filesystem::path& path, std::size_t limit,
                                                  const std::optional<FileUser>& user) {
  Result<ActingUser> acting = ActingUser::begin(user);
  if (!acting) return fail(acting.error());
  // Opening does not wait for a writer (a FIFO) or make a terminal ours; what is opened is checked before a
  // byte is read.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return fail(Error::last_os());
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::last_os());
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::invalid_input, "not a regular file");
  const auto too_large = [limit] {
    return fail(ErrorKind::invalid_input, fmt::format("larger than {} bytes", limit));
  };
  if (static_cast<std::uint64_t>(st.st_size) > limit) return too_large();
  std::string contents;
  contents.resize(limit + 1);
  std::size_t filled = 0;
  // One byte more than the limit tells a file that grew meanwhile.
  while (filled < contents.size()) {
    const ssize_t n = ::read(fd.get(), contents.data() + filled, contents.size() - filled);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return fail(Error::last_os());
    }
  }
  if (filled > limit) return too_large();
  contents.resize(filled);
  return std::optional<std::string>(std::move(contents));
}

Result<void> create_user_folders(const std::filesystem::path& folder, const std::optional<FileUser>& user) {
  Result<ActingUser> acting = ActingUser::begin(user);
  if (!acting) return fail(acting.error());
  if (Result<void> made = make_folders(folder); !made) return fail(failed("creating", folder, made.error()));
  return {};
}

namespace {

// Removes a file that was made when it goes, unless it was kept.
class UnlinkUnlessKept {
 public:
  explicit UnlinkUnlessKept(const std::filesystem::path& path) : path_(path) {}
  UnlinkUnlessKept(const UnlinkUnlessKept&) = delete;
  UnlinkUnlessKept& operator=(const UnlinkUnlessKept&) = delete;
  ~UnlinkUnlessKept() {
    if (!kept_) (void)::unlink(path_.c_str());
  }
  void keep() { kept_ = true; }

 private:
  const std::filesystem::path& path_;
  bool kept_ = false;
};

}  // namespace

Result<void> replace_user_file(const std::filesystem::path& target, const std::filesystem::path& temporary,
                               std::string_view bytes, const std::optional<FileUser>& user) {
  Result<ActingUser> acting = ActingUser::begin(user);
  if (!acting) return fail(acting.error());
  const auto writing = [&](Error cause) { return fail(failed("writing", temporary, std::move(cause))); };

  // The permission bits (and, for root working on its own account, the owner) of the file replaced stay;
  // a link at the target is no file of ours to take them from.
  mode_t mode = private_file;
  std::optional<std::pair<uid_t, gid_t>> owner;
  if (struct stat st{}; ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 0777;
    if (!acting->active() && ::geteuid() == 0) owner = std::pair{st.st_uid, st.st_gid};
  }

  // A link or a file planted under the temporary name is removed, never written through: O_EXCL together with
  // O_NOFOLLOW creates a new inode or fails.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return writing(Error::last_os());
  Fd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file.valid()) return writing(Error::last_os());
  // A write that fails (a full disk) leaves no half-written file behind; removed with the acting user's
  // rights, before they end.
  UnlinkUnlessKept unfinished(temporary);
  // The mode given to open was narrowed by the umask.
  if (::fchmod(file.get(), mode) != 0) return writing(Error::last_os());
  if (owner && ::fchown(file.get(), owner->first, owner->second) != 0) return writing(Error::last_os());
  if (auto written = write_all(file.get(), bytes); !written) return writing(written.error());
  if (::fsync(file.get()) != 0) return writing(Error::last_os());
  if (::rename(temporary.c_str(), target.c_str()) != 0)
    return fail(failed("replacing", target, Error::last_os()));
  unfinished.keep();
  // Make the rename itself durable; a failure here loses nothing that is not already on its way.
  Fd dir(::open(parent_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) (void)::fsync(dir.get());
  return {};
}

Result<void> remove_user_file(const std::filesystem::path& path, const std::optional<FileUser>& user) {
  Result<ActingUser> acting = ActingUser::begin(user);
  if (!acting) return fail(acting.error());
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::last_os());
  return {};
}

Result<void> rename_user_file(const std::filesystem::path& from, const std::filesystem::path& to,
                              const std::optional<FileUser>& user) {
  Result<ActingUser> acting = ActingUser::begin(user);
  if (!acting) return fail(acting.error());
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return fail(Error::last_os());
  return {};
}

}  // namespace brindlemoor::sys
