#include "sys/capture_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "sys/linux/fd.h"

namespace brindlemoor::sys {

CaptureLock::CaptureLock(CaptureLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

CaptureLock& CaptureLock::operator=(CaptureLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

CaptureLock::~CaptureLock() {
  // Closing the only descriptor of the open file releases the lock; the file stays for the next start.
  if (fd_ >= 0) ::close(fd_);
}

Result<std::optional<CaptureLock>> try_capture_lock(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(Error::from(ec));
  // Closed on exec, so that no tool the engine starts keeps the capture after the program has gone.
  Fd file(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return fail(Error::last_os());
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<CaptureLock>();
    return fail(Error::last_os());
  }
  return std::optional<CaptureLock>(std::in_place, file.release());
}

}  // namespace brindlemoor::sys
