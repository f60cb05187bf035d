/*
 * Answers whether the process belongs to any of the groups in administrator_groups. It checks the
 * supplementary groups and the real group id against each group's id, which is looked up by name.
 */
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sys/user.h"

namespace brindlemoor::sys {
namespace {

std::optional<gid_t> group_id(std::string_view name) {
  long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  // When sysconf gives no size limit (-1), a 16384-byte buffer is used.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct group entry{};
  struct group* found = nullptr;
  const std::string text(name);
  if (::getgrnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return found->gr_gid;
}

}  // namespace

bool may_administer() {
  const int count = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(count, 0)));
  // If the second call disagrees, for example because the groups changed in between, only the real
  // group is checked.
  if (count > 0 && ::getgroups(count, groups.data()) != count) groups.clear();
  // The real group is added because the supplementary list need not contain it.
  groups.push_back(::getgid());
  for (const auto name : administrator_groups) {
    const auto id = group_id(name);
    if (id && std::find(groups.begin(), groups.end(), *id) != groups.end()) return true;
  }
  return false;
}

}  // namespace brindlemoor::sys
