#pragma once
// An owned file descriptor (a file, a pipe's end, a lock, a netlink, TUN or process handle), closed when
// dropped: the one owner type for descriptors. A socket the network code dials is an OwnedSocket
// (sys/sockets.h) instead: it holds the platform's socket handle, which is not a descriptor everywhere.

// Header-only, so that the test servers and tools use it without the platform library. `close` is the C
// runtime's on every platform the program builds for (mingw-w64 has it too).
#include <unistd.h>

#include <utility>

namespace brindlemoor::sys {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Hands the descriptor over to another owner.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    // A failed close has nothing left to undo.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

}  // namespace brindlemoor::sys
