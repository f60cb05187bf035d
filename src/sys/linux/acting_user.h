#pragma once
// The calling thread's filesystem rights switched to a user's for a scope: its filesystem user and group ids
// and its supplementary groups. The kernel keeps these per thread; the raw system calls are used on purpose,
// since the C library's wrappers for groups apply a change to every thread. Nothing else of the process
// changes, and the thread gets its own rights back when the guard goes.

#include <sys/types.h>

#include <optional>
#include <vector>

#include "rt/error.h"
#include "sys/user.h"

namespace brindlemoor::sys {

class ActingUser {
 public:
  // Takes on `user`'s rights, or keeps the thread's own without one (or when they are the same already).
  // Fails when the system refuses the switch (a process without the rights to change ids).
  static Result<ActingUser> begin(const std::optional<FileUser>& user);

  ActingUser(ActingUser&& other) noexcept;
  ActingUser& operator=(ActingUser&&) = delete;
  ActingUser(const ActingUser&) = delete;
  ActingUser& operator=(const ActingUser&) = delete;
  ~ActingUser();

  // Whether the thread acts for another user now.
  bool active() const { return active_; }

 private:
  ActingUser() = default;
  void restore();

  bool active_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::vector<gid_t> groups_;
};

}  // namespace brindlemoor::sys
