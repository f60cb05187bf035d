/*
 * Builds the configuration folder by picking the user's configuration home, in a fixed order of
 * preference, and joining it with the program's folder name; with no usable variable, none is
 * returned.
 */
#include "app/folders.h"

namespace brindlemoor::app {

std::optional<std::filesystem::path> user_config_home(const sys::UserContext& user) {
  // Checked first, so XDG_CONFIG_HOME and HOME are never read when running elevated for another
  // user.
  if (user.elevating_home) return *user.elevating_home / ".config";
  if (auto xdg = user.variable("XDG_CONFIG_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
    return std::filesystem::path(*xdg);
  }
  if (auto home = user.variable("HOME")) return std::filesystem::path(*home) / ".config";
  return std::nullopt;
}

std::optional<std::filesystem::path> default_config_folder(const sys::UserContext& user) {
#if defined(_WIN32)
  auto base = user.variable("APPDATA");
  if (!base) return std::nullopt;
  return std::filesystem::path(*base) / config_folder_name;
#else
  auto base = user_config_home(user);
  if (!base) return std::nullopt;
  return *base / config_folder_name;
#endif
}

}  // namespace brindlemoor::app
