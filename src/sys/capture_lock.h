#pragma once
// The capture (routes through the adapter, the address-selection table, the reverse-path settings) belongs to
// the machine, not to a login session: whatever session or environment a start comes from, only one engine
// may own it. That engine holds this lock from before it cleans up after an earlier crash until its changes
// are undone, so a second start never mistakes a running capture for one left behind.

#include <filesystem>
#include <optional>

#include "rt/error.h"

namespace brindlemoor::sys {

class CaptureLock {
 public:
  explicit CaptureLock(int fd) : fd_(fd) {}
  CaptureLock(CaptureLock&& other) noexcept;
  CaptureLock& operator=(CaptureLock&& other) noexcept;
  CaptureLock(const CaptureLock&) = delete;
  CaptureLock& operator=(const CaptureLock&) = delete;
  // Lets go: the next start may take the capture.
  ~CaptureLock();

 private:
  int fd_;
};

// Takes the lock at `path` (its folder is made when missing) without waiting: the lock, none while another
// process holds it, or why it could not be checked.
Result<std::optional<CaptureLock>> try_capture_lock(const std::filesystem::path& path);

}  // namespace brindlemoor::sys
