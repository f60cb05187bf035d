#pragma once
// Start-up attributes for the programs the engine runs: a tool starts with every signal at its default
// action and none blocked. Ignored signals and the blocked mask would otherwise carry over the exec, and
// this program ignores SIGPIPE and keeps SIGINT and SIGTERM blocked on its threads for its own listener.

#include <signal.h>
#include <spawn.h>

namespace brindlemoor::sys {

class SpawnAttributes {
 public:
  // With `own_session`, the tool also starts a session (and process group) of its own.
  explicit SpawnAttributes(bool own_session = false) {
    ::posix_spawnattr_init(&attributes_);
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attributes_, &all);
    ::posix_spawnattr_setsigmask(&attributes_, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (own_session) flags |= POSIX_SPAWN_SETSID;
    ::posix_spawnattr_setflags(&attributes_, flags);
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

}  // namespace brindlemoor::sys
