/*
 * Replaces a program file by writing the new bytes to a fresh sibling and renaming it over the
 * target, so the target name always holds either the old file or the complete new one.
 * create_sibling picks an unused random name next to the target. replace_program_file copies the
 * old permission bits, and the owner when running as root, then flushes, renames and flushes the
 * folder. step_failed shapes each failure into a message naming the step and path.
 */
#include "sys/program.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <vector>

#include "sys/fd.h"

namespace brindlemoor::sys {
namespace {

// The errno's kind is kept. Step "flush" on /opt/x gives "could not flush /opt/x: " followed by
// the errno's message.
Error step_failed(std::string_view step, const std::filesystem::path& path, int code) {
  const Error cause = Error::os(code);
  Error error(cause.kind(), fmt::format("could not {} {}: {}", step, path.string(), cause.message()));
  return error;
}

// A name beside the target that nothing else uses: created with O_EXCL, so a planted file or link makes the
// attempt fail instead of being written through.
Result<std::pair<Fd, std::filesystem::path>> create_sibling(const std::filesystem::path& target,
                                                            mode_t mode) {
  std::random_device random;
  // Only EEXIST, a name already taken, tries again; any other error ends at once, and 16
  // collisions in a row report EEXIST.
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto path = target;
    // A random value of 42 gives "<target>.update-0000002a".
    path += fmt::format(".update-{:08x}", random());
    Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (file.valid()) return std::pair{std::move(file), std::move(path)};
    if (errno != EEXIST) return fail(step_failed("write the new program into", target.parent_path(), errno));
  }
  return fail(step_failed("write the new program into", target.parent_path(), EEXIST));
}

}  // namespace

Result<void> replace_program_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
  struct stat old{};
  if (::stat(target.c_str(), &old) != 0) return fail(step_failed("find the program at", target, errno));
  // Only the permission bits survive; setuid, setgid and sticky bits are dropped.
  const mode_t mode = old.st_mode & 0777;
  auto sibling = create_sibling(target, mode);
  if (!sibling) return fail(sibling.error());
  auto& [file, path] = *sibling;
  // Anything that fails from here on leaves no half-written file behind.
  struct Cleanup {
    const std::filesystem::path* path;
    ~Cleanup() {
      if (path) ::unlink(path->c_str());
    }
  } cleanup{&path};

  while (!bytes.empty()) {
    const ssize_t n = ::write(file.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(step_failed("write the new program to", path, errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  // The mode given at creation is narrowed by the umask.
  if (::fchmod(file.get(), mode) != 0) return fail(step_failed("set the mode of", path, errno));
  // Only root can give the file another owner, so the step runs as root and only when the old
  // owner or group is not 0.
  if (::geteuid() == 0 && (old.st_uid != 0 || old.st_gid != 0) &&
      ::fchown(file.get(), old.st_uid, old.st_gid) != 0) {
    return fail(step_failed("set the owner of", path, errno));
  }
  // Flushing before the rename means a crash cannot leave the target name on incomplete data.
  if (::fsync(file.get()) != 0) return fail(step_failed("flush", path, errno));
  if (::rename(path.c_str(), target.c_str()) != 0) return fail(step_failed("replace", target, errno));
  // After the rename the sibling name no longer exists, and the new file must not be removed.
  cleanup.path = nullptr;
  // Flushing the folder makes the rename durable; its failure is ignored because the replacement
  // has already happened.
  Fd folder(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) (void)::fsync(folder.get());
  return {};
}

}  // namespace brindlemoor::sys
