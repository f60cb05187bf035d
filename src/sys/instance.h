#pragma once
// The single-instance guard: one running instance per user session, tray or console. On Linux the guard is a
// Unix socket under a lock file, in a folder only its user can enter (the user's runtime folder, else a
// folder of the program's own): holding it makes this process the instance, and a second start connects to
// it to ask for the popup. Only the user's own processes are heard (the kernel's peer credentials say whose a
// connection is).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "rt/error.h"
#include "sys/user.h"

namespace brindlemoor::sys {

// Where the guard lives.
struct InstanceLocation {
  // Must be the user's, with no rights for anyone else, and no link; else taking or asking the guard fails.
  std::filesystem::path folder;
  std::string name;
  // The folder is the program's own, made (mode 0700) when it is missing.
  bool own_folder = false;
  // Root working for a user makes the guard's files in that user's folder with the user's rights.
  std::optional<FileUser> user;
};

// The location for this user's session: the runtime folder ($XDG_RUNTIME_DIR, or the asking user's one when
// elevated for them) when it is the user's alone, else the program's own folder "brindlemoor-{uid}" in
// `own_parent`; the name carries the login session (or the user) it guards.
InstanceLocation default_instance_location(const UserContext& user,
                                           const std::filesystem::path& own_parent = "/tmp");

// An auto-resetting event: each wait takes one `set` (sets that pile up while nobody waits count once), and
// `close` lets every present and future wait go. Used for the show requests of second starts.
class Event {
 public:
  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Blocks until the event is set (true, and the event is reset) or closed (false).
  bool wait();
  // Takes a pending set without blocking.
  bool try_take();
  void set();
  void close();
  // Readable while the event is set or closed: for a wait on several sources at once.
  int ready_handle() const;

 private:
  struct Handles;
  std::unique_ptr<Handles> handles_;
};

using ShowEvent = Event;

class InstanceGuard {
 public:
  class Holder;  // the held socket and its serving thread
  explicit InstanceGuard(std::unique_ptr<Holder> holder);
  InstanceGuard(InstanceGuard&&) noexcept;
  InstanceGuard& operator=(InstanceGuard&&) noexcept;
  // Releases the guard: the next start may become the instance.
  ~InstanceGuard();

  // Set by each show request of a second start. Outlives the guard; its waits return false once the guard
  // is released.
  std::shared_ptr<ShowEvent> show_event() const;

 private:
  std::unique_ptr<Holder> holder_;
};

// Becomes the instance (a guard), finds another instance holding it (none), or fails.
Result<std::optional<InstanceGuard>> acquire_instance(const InstanceLocation& location);

// Asks the running instance to show its popup.
Result<void> signal_running_instance(const InstanceLocation& location);

}  // namespace brindlemoor::sys
