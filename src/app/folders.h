#pragma once
// Where the program keeps its files: the configuration folder (settings.json, usage.json) and the user's
// configuration home that the sign-in entry lives under.

#include <filesystem>
#include <optional>
#include <string_view>

#include "sys/user.h"

namespace brindlemoor::app {

inline constexpr std::string_view config_folder_name = "com.ostranderfields.brindlemoor";

// The user's configuration home: the asking user's ~/.config when running elevated for them, else
// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config; none when nothing tells.
std::optional<std::filesystem::path> user_config_home(const sys::UserContext& user);

// The default configuration folder: "APPDATA" on Windows, the configuration home elsewhere, joined with
// "com.ostranderfields.brindlemoor".
std::optional<std::filesystem::path> default_config_folder(const sys::UserContext& user);

}  // namespace brindlemoor::app
