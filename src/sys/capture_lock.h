#pragma once
// The capture (routes through the adapter, the address-selection table, the reverse-path settings) belongs to
// the machine, not to a login session: whatever session or environment a start comes from, only one engine
// may own it. That engine holds this lock from before it cleans up after an earlier crash until its changes
// are undone, so a second start never mistakes a running capture for one left behind.

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "rt/error.h"
#include "sys/fd.h"

namespace brindlemoor::sys {

// Dropping it lets go: closing the only descriptor of the locked file releases the lock (the file stays for
// the next start), and the next start may take the capture.
class CaptureLock {
 public:
  explicit CaptureLock(Fd file) : file_(std::move(file)) {}

 private:
  Fd file_;
};

// Takes the lock at `path` (its folder is made when missing) without waiting: the lock, none while another
// process holds it, or why it could not be checked.
Result<std::optional<CaptureLock>> try_capture_lock(const std::filesystem::path& path);

// Whether another process holds the TUN device `if_name` of the calling thread's network namespace. A TUN
// device that is not persistent exists only while a process holds it open, so the adapter being there is
// the kernel's own record of an engine running in this namespace, whatever /run that engine sees (a
// container or sandbox may share the network but not /run). A device this process holds, or one made
// persistent (which nobody need hold), is no such record.
Result<bool> tun_held_elsewhere(std::string_view if_name);

// The capture of this machine's network namespace: the lock at `lock_path`, unless another process holds
// the adapter `adapter_name` (then none, as when the lock is taken: the running engine's routes are not left
// over from a crash and must stay untouched).
Result<std::optional<CaptureLock>> try_capture(const std::filesystem::path& lock_path,
                                               std::string_view adapter_name);

}  // namespace brindlemoor::sys
