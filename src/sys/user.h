#pragma once
// The user the program works for: the environment it was given and, when it runs elevated on someone's
// behalf, who asked. The privileged helper gets a fresh environment from pkexec, so the asking user's folders
// come from here.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlemoor::sys {

struct UserContext {
  // Looks up an environment variable; empty values count as unset.
  std::function<std::optional<std::string>(std::string_view)> variable;
  // When the process runs as root for a user who asked for elevation (pkexec, sudo): that user's id and home.
  std::optional<std::uint32_t> elevating_uid;
  std::optional<std::filesystem::path> elevating_home;
};

UserContext current_user();

// Whose rights the program's own files (settings, usage, the sign-in entry) are read and written with.
struct FileUser {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<std::uint32_t> groups;  // supplementary groups
};

// Root working for a user who asked for elevation handles that user's files with the user's own rights, so
// that a link planted anywhere on the path leads nowhere the user could not reach anyway. None otherwise: the
// process's own rights apply.
std::optional<FileUser> file_user(const UserContext& user);

// True when the process may change the network set-up: effective uid 0 or the CAP_NET_ADMIN capability.
bool is_administrator();

// The groups whose members may administer the machine ("sudo" on Debian and Ubuntu, "wheel" and "admin"
// elsewhere): the installed polkit rule names the same ones.
inline constexpr std::string_view administrator_groups[] = {"sudo", "wheel", "admin"};

// True when the user running this process belongs to one of the administrator groups.
bool may_administer();

}  // namespace brindlemoor::sys
