#pragma once
// The single-instance guard: one running instance per user session, tray or console. On Linux the guard is a
// Unix socket (in the user's runtime folder, under a lock file, or under an abstract name when there is no such
// folder): holding it makes this process the instance, and a second start connects to it, either to ask for the
// popup or to wait until the instance has gone.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rt/error.h"
#include "sys/user.h"

namespace brindlemoor::sys {

// Where the guard lives. An empty folder means an abstract socket name (no file; gone with its process).
struct InstanceLocation {
  std::filesystem::path folder;
  std::string name;
};

// The location for this user's session: the runtime folder ($XDG_RUNTIME_DIR, or the asking user's one when
// elevated for them), else an abstract name; the name carries the login session (or the user) it guards.
InstanceLocation default_instance_location(const UserContext& user);

// Set by each show request of a second start; each wait takes one request (requests that pile up while nobody
// waits count once).
class ShowEvent {
 public:
  // Blocks until a show request arrives (true) or the guard is released (false).
  bool wait();
  void set();
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool signalled_ = false;
  bool closed_ = false;
};

class InstanceGuard {
 public:
  class Holder;  // the held socket and its serving thread
  explicit InstanceGuard(std::unique_ptr<Holder> holder);
  InstanceGuard(InstanceGuard&&) noexcept;
  InstanceGuard& operator=(InstanceGuard&&) noexcept;
  // Releases the guard: the next start may become the instance, and a start waiting for it does at once.
  ~InstanceGuard();

  // Outlives the guard; its waits return false once the guard is released.
  std::shared_ptr<ShowEvent> show_event() const;

 private:
  std::unique_ptr<Holder> holder_;
};

// Becomes the instance (a guard), finds another instance holding it (none), or fails. With a time-out, waits
// that long for the holder to go (an elevated relaunch waiting for the copy that started it to end).
Result<std::optional<InstanceGuard>> acquire_instance(std::chrono::milliseconds timeout,
                                                      const InstanceLocation& location);

// Asks the running instance to show its popup.
Result<void> signal_running_instance(const InstanceLocation& location);

}  // namespace brindlemoor::sys
