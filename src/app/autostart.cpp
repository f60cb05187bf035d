#include "app/autostart.h"

#include <fmt/format.h>

#include "app/folders.h"
#include "sys/files.h"
#include "sys/process.h"
#include "sys/user.h"
#include "sys/utf8.h"

namespace brindlemoor::app {

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// ---- Windows
// ------------------------------------------------------------------------------------------------

std::string task_document(std::string_view user, std::string_view command) {
  const std::string who = xml_escape(user);
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
      "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
      "  <RegistrationInfo>\n"
      "    <Description>Starts Brindlemoor when you sign in.</Description>\n"
      "  </RegistrationInfo>\n"
      "  <Triggers>\n"
      "    <LogonTrigger>\n"
      "      <Enabled>true</Enabled>\n"
      "      <UserId>{0}</UserId>\n"
      "    </LogonTrigger>\n"
      "  </Triggers>\n"
      "  <Principals>\n"
      "    <Principal id=\"Author\">\n"
      "      <UserId>{0}</UserId>\n"
      "      <LogonType>InteractiveToken</LogonType>\n"
      "      <RunLevel>HighestAvailable</RunLevel>\n"
      "    </Principal>\n"
      "  </Principals>\n"
      "  <Settings>\n"
      "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
      "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
      "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
      "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
      "    <Priority>5</Priority>\n"
      "  </Settings>\n"
      "  <Actions Context=\"Author\">\n"
      "    <Exec>\n"
      "      <Command>{1}</Command>\n"
      "      <Arguments>{2}</Arguments>\n"
      "    </Exec>\n"
      "  </Actions>\n"
      "</Task>\n",
      who, xml_escape(command), autostart_argument);
}

std::vector<std::uint8_t> utf16le_with_bom(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(2 + 2 * text.size());
  auto unit = [&](std::uint16_t u) {
    bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  };
  unit(0xFEFF);
  while (!text.empty()) {
    const auto decoded = sys::utf8::decode(text);
    text.remove_prefix(decoded.length);
    char32_t c = decoded.code_point == sys::utf8::invalid_code_point ? U'\uFFFD' : decoded.code_point;
    if (c >= 0x10000) {
      c -= 0x10000;
      unit(static_cast<std::uint16_t>(0xD800 + (c >> 10)));
      unit(static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      unit(static_cast<std::uint16_t>(c));
    }
  }
  return bytes;
}

std::vector<std::string> schtasks_query_arguments() {
  return {"/Query", "/TN", std::string(task_name)};
}

std::string schtasks_create_parameters(std::string_view definition_path) {
  return fmt::format("/Create /TN {} /XML \"{}\" /F", task_name, definition_path);
}

std::string schtasks_delete_parameters() {
  return fmt::format("/Delete /TN {} /F", task_name);
}

Result<void> schtasks_outcome(const Result<std::uint32_t>& run) {
  if (!run) return fail(run.error());
  if (*run != 0) return fail(ErrorKind::other, fmt::format("schtasks failed with code {}", *run));
  return {};
}

bool scheduled_task_exists(sys::CommandRunner& runner, const std::filesystem::path& schtasks) {
  const auto args = schtasks_query_arguments();
  const auto run = runner.run(schtasks, args);
  return run && run->exit_code == 0;
}

Result<void> change_scheduled_task(bool enable, TaskSchedulerHost& host) {
  if (!enable) return schtasks_outcome(host.run_elevated("schtasks", schtasks_delete_parameters()));

  auto executable = host.executable_path();
  if (!executable) return fail(executable.error());
  const auto domain = host.variable("USERDOMAIN");
  const auto name = host.variable("USERNAME");
  if (!domain || !name) return fail(ErrorKind::not_found, "could not tell who is signed in");
  const auto definition = host.temporary_folder() / task_file_name;
  const auto document = task_document(fmt::format("{}\\{}", *domain, *name), *executable);
  if (auto written = host.write_file(definition, utf16le_with_bom(document)); !written) return written;
  const auto run = host.run_elevated("schtasks", schtasks_create_parameters(definition.string()));
  host.remove_file(definition);
  return schtasks_outcome(run);
}

// ---- Linux
// ----------------------------------------------------------------------------------------------------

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
