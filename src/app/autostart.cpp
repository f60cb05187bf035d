#include "app/autostart.h"

#include <fmt/format.h>

#include "app/folders.h"
#include "sys/files.h"
#include "sys/process.h"
#include "sys/user.h"
#include "sys/utf8.h"

namespace brindlemoor::app {

namespace {

// A value of type string: backslashes and control characters escaped.
std::string string_value(std::string_view text) {
  std::string value;
  for (const char c : text) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += c;
    }
  }
  return value;
}

// One argument of an Exec line: quoted, with the characters that are special inside quotes escaped and "%"
// doubled (a lone one would start a field code), then the value's own escaping of backslashes and controls.
std::string exec_argument(std::string_view argument) {
  std::string quoted = "\"";
  for (const char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return string_value(quoted);
}

// A desktop entry is a few hundred bytes; anything much larger is not ours.
constexpr std::size_t max_entry_size = std::size_t{64} * 1024;

std::filesystem::path autostart_folder(const sys::UserContext& user) {
  const auto home = user_config_home(user);
  return home ? *home / "autostart" : std::filesystem::path();
}

}  // namespace

std::string autostart_entry_text(const std::filesystem::path& executable) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Brindlemoor\n"
      "Comment=Starts Brindlemoor when you sign in.\n"
      "Exec={} {}\n"
      // Once the program is gone (the package removed), the session skips the entry instead of failing to
      // start it at every sign-in.
      "TryExec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      exec_argument(executable.string()), autostart_argument, string_value(executable.string()));
}

bool startup_task_exists(const std::filesystem::path& folder, const std::optional<sys::FileUser>& user) {
  if (folder.empty()) return false;
  auto text = sys::read_user_file(folder / autostart_file_name, max_entry_size, user);
  if (!text || !*text) return false;
  // The desktop's own start-up settings switch an entry off in place rather than removing it.
  std::string_view rest = **text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const auto line = sys::utf8::trim(rest.substr(0, end));
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return true;
}

Result<void> set_startup_task(bool enable, const std::filesystem::path& folder,
                              const std::filesystem::path& executable,
                              const std::optional<sys::FileUser>& user) {
  if (folder.empty()) return fail(ErrorKind::not_found, "could not tell who is signed in");
  const auto entry = folder / autostart_file_name;
  if (!enable) return sys::remove_user_file(entry, user);
  if (auto made = sys::create_user_folders(folder, user); !made) return made;
  auto temporary = entry;
  temporary += ".tmp";
  return sys::replace_user_file(entry, temporary, autostart_entry_text(executable), user);
}

bool startup_task_exists() {
  const sys::UserContext user = sys::current_user();
  return startup_task_exists(autostart_folder(user), sys::file_user(user));
}

Result<void> set_startup_task(bool enable) {
  auto executable = sys::executable_path();
  if (!executable) return fail(executable.error());
  const sys::UserContext user = sys::current_user();
  return set_startup_task(enable, autostart_folder(user), *executable, sys::file_user(user));
}

}  // namespace brindlemoor::app
