/*
 * Registers or removes a Task Scheduler task that starts the program at sign-in. To enable it,
 * change_scheduled_task takes the executable path and DOMAIN\name from the environment, renders
 * task_document with escaped values, and encodes it as UTF-16LE with a BOM to match the encoding
 * the document declares. It writes that to a temporary file, runs an elevated schtasks create,
 * removes the file, and reads the exit code through schtasks_outcome. Disabling is a single
 * elevated delete. scheduled_task_exists instead runs a plain query through a CommandRunner.
 */
#include "app/windows/scheduled_task.h"

#include <fmt/format.h>

#include "sys/utf8.h"

namespace brindlemoor::app {

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Only single ASCII characters are matched, so the bytes of multibyte UTF-8 sequences are copied
  // unchanged.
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

std::string task_document(std::string_view user, std::string_view command) {
  const std::string who = xml_escape(user);
  // The user fills both UserId elements through {0}; the command is escaped, while
  // autostart_argument is inserted as it stands.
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
  // Two bytes for the BOM plus at most two per input byte, since no UTF-8 sequence yields more
  // UTF-16 bytes than it has bytes.
  bytes.reserve(2 + 2 * text.size());
  // Low byte first, which makes each unit little-endian.
  auto unit = [&](std::uint16_t u) {
    bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  };
  unit(0xFEFF);
  while (!text.empty()) {
    const auto decoded = sys::utf8::decode(text);
    text.remove_prefix(decoded.length);
    char32_t c = decoded.code_point == sys::utf8::invalid_code_point ? U'\uFFFD' : decoded.code_point;
    // Code points above the BMP become a surrogate pair. Example: U+1F600 minus 0x10000 is 0xF600,
    // giving a high unit of 0xD800 + 0x3D = 0xD83D and a low unit of 0xDC00 + 0x200 = 0xDE00.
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
  // The path is quoted so that spaces in it survive, and /F replaces an existing task of the same
  // name.
  return fmt::format("/Create /TN {} /XML \"{}\" /F", task_name, definition_path);
}

std::string schtasks_delete_parameters() {
  return fmt::format("/Delete /TN {} /F", task_name);
}

// A run that could not be started passes its own error through, and a run that ended with a
// nonzero code becomes a failure carrying that code.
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
  // Both parts are required to form the DOMAIN\name that the task's principal needs.
  if (!domain || !name) return fail(ErrorKind::not_found, "could not tell who is signed in");
  const auto definition = host.temporary_folder() / task_file_name;
  const auto document = task_document(fmt::format("{}\\{}", *domain, *name), *executable);
  // If the definition cannot be written, schtasks is never started.
  if (auto written = host.write_file(definition, utf16le_with_bom(document)); !written) return written;
  const auto run = host.run_elevated("schtasks", schtasks_create_parameters(definition.string()));
  // The file is removed whether or not the create succeeded, before the outcome is judged.
  host.remove_file(definition);
  return schtasks_outcome(run);
}

}  // namespace brindlemoor::app
