#include "sys/display_environment.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>

namespace brindlemoor::sys {
namespace {

constexpr std::size_t max_value = 4096;

bool known(std::string_view name) {
  return std::ranges::find(display_variables, name) != std::end(display_variables);
}

bool printable(std::string_view value) {
  return !value.empty() && value.size() <= max_value && std::ranges::none_of(value, [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

// The entry itself (a link is not followed) is of `type` and belongs to `uid`.
bool owned(const std::filesystem::path& path, mode_t type, std::uint32_t uid) {
  if (!path.is_absolute()) return false;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type && st.st_uid == uid;
}

std::optional<std::string> find(const Variables& variables, std::string_view name) {
  for (const auto& [key, value] : variables) {
    if (key == name) return value;
  }
  return std::nullopt;
}

}  // namespace

Variables display_environment(const UserContext& user) {
  Variables out;
  for (std::string_view name : display_variables) {
    if (auto value = user.variable(name)) out.emplace_back(name, *value);
  }
  if (!find(out, "XAUTHORITY") && find(out, "DISPLAY")) {
    if (auto home = user.variable("HOME")) {
      const std::filesystem::path cookie = std::filesystem::path(*home) / ".Xauthority";
      std::error_code ec;
      if (cookie.is_absolute() && std::filesystem::is_regular_file(cookie, ec))
        out.emplace_back("XAUTHORITY", cookie.string());
    }
  }
  return out;
}

std::string encode_variables(const Variables& variables) {
  std::string out;
  for (const auto& [name, value] : variables) {
    if (!known(name) || !printable(value)) continue;
    out += name;
    out += '=';
    out += value;
    out += '\0';
  }
  return out;
}

Variables decode_variables(std::string_view bytes) {
  Variables out;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\0');
    if (end == std::string_view::npos) break;  // an entry cut short
    const std::string_view entry = bytes.substr(0, end);
    bytes.remove_prefix(end + 1);
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, equals);
    const std::string_view value = entry.substr(equals + 1);
    if (known(name) && printable(value) && !find(out, name)) out.emplace_back(name, value);
  }
  return out;
}

Variables accepted_display_environment(const HandedEnvironment& handed, std::uint32_t user) {
  Variables out;
  if (handed.sender_uid != user) return out;
  const Variables& in = handed.variables;
  static const std::regex local_display(R"(:[0-9]{1,5}(\.[0-9]{1,3})?)");
  if (auto display = find(in, "DISPLAY"); display && std::regex_match(*display, local_display))
    out.emplace_back("DISPLAY", *display);
  if (auto cookie = find(in, "XAUTHORITY"); cookie && owned(*cookie, S_IFREG, user))
    out.emplace_back("XAUTHORITY", *cookie);

  std::optional<std::filesystem::path> runtime;
  if (auto folder = find(in, "XDG_RUNTIME_DIR"); folder && owned(*folder, S_IFDIR, user)) {
    struct stat st {};
    // The folder is the user's alone, so nothing of another user's can stand in it.
    if (::lstat(folder->c_str(), &st) == 0 && (st.st_mode & 077) == 0) {
      runtime = *folder;
      out.emplace_back("XDG_RUNTIME_DIR", *folder);
    }
  }
  if (auto wayland = find(in, "WAYLAND_DISPLAY")) {
    // An absolute socket, or a bare name inside the accepted runtime folder.
    std::filesystem::path socket(*wayland);
    if (!socket.is_absolute()) {
      socket =
          runtime && wayland->find('/') == std::string::npos ? *runtime / *wayland : std::filesystem::path();
    }
    if (owned(socket, S_IFSOCK, user)) out.emplace_back("WAYLAND_DISPLAY", *wayland);
  }
  if (auto bus = find(in, "DBUS_SESSION_BUS_ADDRESS"); bus && bus->starts_with("unix:path=")) {
    const std::string path = bus->substr(std::string_view("unix:path=").size());
    // One address, no further keys or fallbacks.
    if (path.find_first_of(",;") == std::string::npos && owned(path, S_IFSOCK, user))
      out.emplace_back("DBUS_SESSION_BUS_ADDRESS", *bus);
  }
  return out;
}

void adopt_display_environment(const std::optional<HandedEnvironment>& handed, const UserContext& user) {
  if (!handed || !user.elevating_uid) return;
  for (const auto& [name, value] : accepted_display_environment(*handed, *user.elevating_uid)) {
    if (!user.variable(name)) ::setenv(name.c_str(), value.c_str(), 0);
  }
}

}  // namespace brindlemoor::sys
