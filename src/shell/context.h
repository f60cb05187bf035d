#pragma once
// The application context: everything fixed when the program is built, from which the shell starts the
// windowed program: identity, the window "popup", the updater's settings, the permission table, the page's
// files and the pictures of the window and the tray. Made once, on a thread of its own with an 8 MiB stack.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rt/error.h"
#include "shell/assets.h"
#include "shell/permissions.h"
#include "shell/tray.h"

namespace brindlemoor::shell {

inline constexpr std::size_t context_stack_size = std::size_t{8} * 1024 * 1024;

// One window of the configuration, with the shell's values for what it does not give.
struct WindowDefinition {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "Brindlemoor";
  double width = 800;
  double height = 600;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool visible = true;
  bool focus = true;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  bool require_signed_version = false;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::vector<WindowDefinition> windows;
  UpdaterSettings updater;
  PermissionTable permissions;
};

// Reads the configuration document; its error names what is wrong.
Result<AppConfig> parse_config(std::string_view text);

struct AppContext {
  AppConfig config;
  AssetSet assets;
  TrayPictures tray;
  // The window's own picture (a PNG), empty when the build has none.
  std::span<const std::uint8_t> window_icon;
};

// The context from the embedded configuration, the page's files and the pictures.
Result<AppContext> build_context(std::string_view config_text, AssetSet assets,
                                 std::span<const EmbeddedPicture> pictures);

// The picture of that name, empty when there is none.
std::span<const std::uint8_t> find_picture(std::span<const EmbeddedPicture> pictures, std::string_view name);

}  // namespace brindlemoor::shell
