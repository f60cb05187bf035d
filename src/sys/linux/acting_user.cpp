#include "sys/linux/acting_user.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace brindlemoor::sys {
namespace {

// Each call returns the previous id; -1 only asks.
uid_t thread_fsuid(uid_t uid = static_cast<uid_t>(-1)) {
  return static_cast<uid_t>(::syscall(SYS_setfsuid, uid));
}
gid_t thread_fsgid(gid_t gid = static_cast<gid_t>(-1)) {
  return static_cast<gid_t>(::syscall(SYS_setfsgid, gid));
}
int thread_setgroups(const std::vector<gid_t>& groups) {
  return static_cast<int>(::syscall(SYS_setgroups, groups.size(), groups.data()));
}

}  // namespace

Result<ActingUser> ActingUser::begin(const std::optional<FileUser>& user) {
  ActingUser acting;
  if (!user) return acting;
  const uid_t own_uid = thread_fsuid();
  const gid_t own_gid = thread_fsgid();
  if (user->uid == own_uid && user->gid == own_gid) return acting;

  const int count = ::getgroups(0, nullptr);
  if (count < 0) return fail(Error::last_os());
  acting.groups_.resize(static_cast<std::size_t>(count));
  if (::getgroups(count, acting.groups_.data()) != count) return fail(Error::last_os());
  acting.uid_ = own_uid;
  acting.gid_ = own_gid;

  const std::vector<gid_t> groups(user->groups.begin(), user->groups.end());
  if (thread_setgroups(groups) != 0) return fail(Error::last_os());
  acting.active_ = true;  // from here on the destructor puts everything back
  thread_fsgid(user->gid);
  thread_fsuid(user->uid);
  // The calls report no failure of their own: ask for the ids now in force.
  if (thread_fsgid() != user->gid || thread_fsuid() != user->uid) return fail(Error::os(EPERM));
  return acting;
}

ActingUser::ActingUser(ActingUser&& other) noexcept
    : active_(std::exchange(other.active_, false)),
      uid_(other.uid_),
      gid_(other.gid_),
      groups_(std::move(other.groups_)) {}

ActingUser::~ActingUser() {
  restore();
}

void ActingUser::restore() {
  if (!std::exchange(active_, false)) return;
  // The user id first: with it the thread's filesystem capabilities come back, which the rest needs.
  thread_fsuid(uid_);
  thread_fsgid(gid_);
  (void)thread_setgroups(groups_);
}

}  // namespace brindlemoor::sys
