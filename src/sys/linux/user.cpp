/*
 * Finds out whom the program serves and what it may do: the asking user's id, home and file
 * identity (primary and supplementary groups) when root was reached through pkexec or sudo, and
 * whether the process may administer the network, as root or with CAP_NET_ADMIN.
 */
#include "sys/user.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <vector>

namespace brindlemoor::sys {
namespace {

std::optional<std::string> variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  // An empty value counts as unset.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> home_of(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // A sysconf of -1 (no fixed limit) falls back to 16384 bytes.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry{};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  if (found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

std::optional<FileUser> file_user(const UserContext& user) {
  if (!user.elevating_uid) return std::nullopt;
  const auto uid = static_cast<uid_t>(*user.elevating_uid);
  // Without a passwd entry the user still gets no more than their own id: a group of the same number and no
  // supplementary groups.
  FileUser files{uid, uid, {}};
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry{};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return files;
  files.gid = found->pw_gid;
  std::vector<gid_t> groups(32);
  // getgrouplist returns -1 when the array is too small and stores the count it needs; the array
  // grows to that count plus one, for up to four tries, after which the supplementary groups stay
  // empty.
  for (int attempt = 0; attempt < 4; ++attempt) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      files.groups.assign(groups.begin(), groups.end());
      return files;
    }
    groups.resize(static_cast<std::size_t>(count) + 1);
  }
  return files;
}

UserContext current_user() {
  UserContext context{variable, std::nullopt, std::nullopt};
  // pkexec and sudo name the asking user in the environment they hand over (pkexec clears everything else);
  // only root can be in that position.
  if (::geteuid() != 0) return context;
  for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
    const auto text = variable(name);
    if (!text) continue;
    std::uint32_t uid = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), uid);
    // Text that does not parse, trailing characters (as in "1000x") or a uid of 0 moves on to the
    // next variable.
    if (ec != std::errc() || end != text->data() + text->size() || uid == 0) continue;
    context.elevating_uid = uid;
    context.elevating_home = home_of(uid);
    break;
  }
  return context;
}

bool is_administrator() {
  if (::geteuid() == 0) return true;
  // Version 3 with pid 0 reads this process's capability sets as two 32-bit words; CAP_TO_INDEX
  // and CAP_TO_MASK pick the word and the bit.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective & CAP_TO_MASK(CAP_NET_ADMIN)) != 0;
}

}  // namespace brindlemoor::sys
