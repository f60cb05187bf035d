/*
 * Tests the start-at-sign-in support on both systems. On Windows it covers the scheduled-task
 * document, its UTF-16 encoding, the schtasks arguments and exit-code messages, and the create and
 * delete sequences run through a recording host. On Linux it covers the desktop autostart entry's
 * text and file handling, the rules for choosing the configuration folder, and how a root process
 * acting for another user finds that user. Fakes stand in for the command runner, the host and the
 * environment, so every test except the last runs without changing the machine.
 */
#include "app/autostart.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "app/folders.h"
#include "app/windows/scheduled_task.h"
#include "support/temp_folder.h"

namespace brindlemoor::app {
namespace {

using testing::read_text;
using testing::TempFolder;
using testing::write_text;

TEST(TaskDocument, EscapingReplacesTheFourSpecialCharactersOnce) {
  // Escaping is a single pass: an existing entity is escaped again ("&amp;" becomes "&amp;amp;"),
  // and apostrophes are left as they are.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"C:\\Apps & Tools\\b.exe", "C:\\Apps &amp; Tools\\b.exe"},
      {"a<b>c", "a&lt;b&gt;c"},
      {"say \"hi\" o'clock", "say &quot;hi&quot; o'clock"},
      {"&amp;", "&amp;amp;"},
      {"", ""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(xml_escape(in), out) << in;
}

TEST(TaskDocument, TextIsExactAndEscapesUserAndCommand) {
  // The quote in the user and the ampersand in the command must both come out escaped, in both
  // UserId elements.
  const auto document = task_document("HOME\\Jo\"e", "C:\\A&B\\brindlemoor.exe");
  EXPECT_EQ(document,
            "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
            "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
            "  <RegistrationInfo>\n"
            "    <Description>Starts Brindlemoor when you sign in.</Description>\n"
            "  </RegistrationInfo>\n"
            "  <Triggers>\n"
            "    <LogonTrigger>\n"
            "      <Enabled>true</Enabled>\n"
            "      <UserId>HOME\\Jo&quot;e</UserId>\n"
            "    </LogonTrigger>\n"
            "  </Triggers>\n"
            "  <Principals>\n"
            "    <Principal id=\"Author\">\n"
            "      <UserId>HOME\\Jo&quot;e</UserId>\n"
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
            "      <Command>C:\\A&amp;B\\brindlemoor.exe</Command>\n"
            "      <Arguments>--autostart</Arguments>\n"
            "    </Exec>\n"
            "  </Actions>\n"
            "</Task>\n");
}

TEST(TaskDocument, EncodingIsUtf16LittleEndianWithByteOrderMark) {
  // "<", "é", U+1F600 (a surrogate pair), then a stray continuation byte that becomes U+FFFD.
  const auto bytes = utf16le_with_bom("<\xC3\xA9\xF0\x9F\x98\x80\x80");
  // Each code unit is written low byte first after the FF FE mark. For U+1F600, 0x1F600 − 0x10000
  // = 0xF600 splits into D800+0x3D = D83D and DC00+0x200 = DE00.
  EXPECT_EQ(bytes,
            (std::vector<std::uint8_t>{0xFF, 0xFE, '<', 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE, 0xFD, 0xFF}));
  // Only the start is compared, to check that the whole document goes through the same encoding.
  const auto file = utf16le_with_bom(task_document("D\\u", "c"));
  const std::vector<std::uint8_t> start{0xFF, 0xFE, '<', 0, '?', 0, 'x', 0, 'm', 0, 'l', 0};
  EXPECT_TRUE(std::equal(start.begin(), start.end(), file.begin()));
}

TEST(TaskCommands, ArgumentListsAndExitCodes) {
  EXPECT_EQ(schtasks_query_arguments(), (std::vector<std::string>{"/Query", "/TN", "Brindlemoor"}));
  EXPECT_EQ(schtasks_create_parameters("C:\\Temp\\brindlemoor-task.xml"),
            "/Create /TN Brindlemoor /XML \"C:\\Temp\\brindlemoor-task.xml\" /F");
  EXPECT_EQ(schtasks_delete_parameters(), "/Delete /TN Brindlemoor /F");

  // Zero means success. Any other code appears in full as an unsigned number, even 4294967295, and
  // a failed launch passes its own message through.
  EXPECT_TRUE(schtasks_outcome(0u));
  EXPECT_EQ(schtasks_outcome(1u).error().message(), "schtasks failed with code 1");
  EXPECT_EQ(schtasks_outcome(4294967295u).error().message(), "schtasks failed with code 4294967295");
  const Result<std::uint32_t> refused = fail(ErrorKind::other, "the administrator prompt was cancelled");
  EXPECT_EQ(schtasks_outcome(refused).error().message(), "the administrator prompt was cancelled");
}

// Records the arguments of the last run and returns whatever `answer` holds.
class FakeRunner final : public sys::CommandRunner {
 public:
  Result<sys::CommandOutput> answer;
  std::vector<std::string> seen;
  Result<sys::CommandOutput> run(const std::filesystem::path&, std::span<const std::string> args) override {
    seen.assign(args.begin(), args.end());
    return answer;
  }
};

TEST(TaskCommands, TheTaskExistsOnlyWhenTheQueryEndsWithZero) {
  FakeRunner runner;
  // The task counts as present only on exit code 0. A non-zero code and a runner that fails both
  // mean absent, not an error.
  runner.answer = sys::CommandOutput{0, "TaskName ..."};
  EXPECT_TRUE(scheduled_task_exists(runner, "C:\\Windows\\System32\\schtasks.exe"));
  EXPECT_EQ(runner.seen, schtasks_query_arguments());
  runner.answer = sys::CommandOutput{1, ""};
  EXPECT_FALSE(scheduled_task_exists(runner, "C:\\Windows\\System32\\schtasks.exe"));
  runner.answer = fail(ErrorKind::not_found, "missing");
  EXPECT_FALSE(scheduled_task_exists(runner, "C:\\Windows\\System32\\schtasks.exe"));
}

// Answers from a small variable map and records each write, run and remove in `events`, in order,
// so the tests can check the sequence.
class FakeHost final : public TaskSchedulerHost {
 public:
  std::map<std::string, std::string, std::less<>> variables{{"USERDOMAIN", "HOME"}, {"USERNAME", "jo"}};
  Result<std::uint32_t> exit_code = 0u;
  std::vector<std::string> events;
  std::vector<std::uint8_t> written;

  Result<std::string> executable_path() override { return std::string("C:\\B&M\\brindlemoor.exe"); }
  std::optional<std::string> variable(std::string_view name) override {
    auto found = variables.find(name);
    return found == variables.end() ? std::nullopt : std::optional(found->second);
  }
  std::filesystem::path temporary_folder() override { return "tmp"; }
  Result<void> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) override {
    events.push_back("write " + path.string());
    written.assign(bytes.begin(), bytes.end());
    return {};
  }
  void remove_file(const std::filesystem::path& path) override {
    events.push_back("remove " + path.string());
  }
  Result<std::uint32_t> run_elevated(std::string_view file, std::string_view parameters) override {
    events.push_back(fmt::format("run {} {}", file, parameters));
    return exit_code;
  }
};

TEST(TaskChange, CreateWritesTheDocumentRunsSchtasksAndRemovesTheFile) {
  FakeHost host;
  ASSERT_TRUE(change_scheduled_task(true, host));
  EXPECT_EQ(host.events, (std::vector<std::string>{
                             "write tmp/brindlemoor-task.xml",
                             "run schtasks /Create /TN Brindlemoor /XML \"tmp/brindlemoor-task.xml\" /F",
                             "remove tmp/brindlemoor-task.xml"}));
  // The user is built from USERDOMAIN and USERNAME joined by a backslash, and the command comes
  // from `executable_path`.
  EXPECT_EQ(host.written, utf16le_with_bom(task_document("HOME\\jo", "C:\\B&M\\brindlemoor.exe")));

  host.events.clear();
  host.exit_code = fail(ErrorKind::other, "the administrator prompt was cancelled");
  EXPECT_EQ(change_scheduled_task(true, host).error().message(), "the administrator prompt was cancelled");
  // The temporary file is removed even when the elevated run fails.
  EXPECT_EQ(host.events.back(), "remove tmp/brindlemoor-task.xml");

  host.events.clear();
  host.exit_code = 1u;
  EXPECT_EQ(change_scheduled_task(false, host).error().message(), "schtasks failed with code 1");
  // Deleting the task writes no file: there is only the single schtasks run, and its code 1
  // becomes the error.
  EXPECT_EQ(host.events, (std::vector<std::string>{"run schtasks /Delete /TN Brindlemoor /F"}));
}

TEST(TaskChange, AnUnknownUserStopsBeforeAnyFileOrPrompt) {
  FakeHost host;
  host.variables.erase("USERDOMAIN");
  EXPECT_EQ(change_scheduled_task(true, host).error().message(), "could not tell who is signed in");
  // Either variable missing stops the change before any file is written or any prompt is shown.
  EXPECT_TRUE(host.events.empty());
}

TEST(AutostartEntry, ExecLineQuotesAndEscapesThePath) {
  EXPECT_EQ(autostart_entry_text("/opt/bm/brindlemoor"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Brindlemoor\n"
            "Comment=Starts Brindlemoor when you sign in.\n"
            "Exec=\"/opt/bm/brindlemoor\" --autostart\n"
            "TryExec=/opt/bm/brindlemoor\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  const auto text = autostart_entry_text("/opt/a b/$x\\y%z\"q`");
  // In Exec, each `$`, backslash, quote and backtick gets a backslash, the value's own escaping
  // then doubles every backslash, and `%` is doubled. That is why `$` becomes `\\$` and a single
  // backslash becomes four.
  EXPECT_NE(text.find("Exec=\"/opt/a b/\\\\$x\\\\\\\\y%%z\\\\\"q\\\\`\" --autostart\n"), std::string::npos)
      << text;
  // TryExec holds the plain path: no quoting, no doubled "%", only the value's escapes.
  EXPECT_NE(text.find("TryExec=/opt/a b/$x\\\\y%z\"q`\n"), std::string::npos) << text;
}

TEST(AutostartEntry, CreateQueryAndDelete) {
  TempFolder home;
  const auto folder = home / "config/autostart";
  EXPECT_FALSE(startup_task_exists(folder));
  ASSERT_TRUE(set_startup_task(true, folder, "/usr/bin/brindlemoor"));
  EXPECT_EQ(read_text(folder / autostart_file_name), autostart_entry_text("/usr/bin/brindlemoor"));
  EXPECT_TRUE(startup_task_exists(folder));
  // Creating twice succeeds, because an existing entry is simply rewritten.
  ASSERT_TRUE(set_startup_task(true, folder, "/usr/bin/brindlemoor"));  // asking again rewrites it

  // Switched off in the desktop's start-up settings: counts as absent.
  write_text(folder / autostart_file_name, "[Desktop Entry]\nExec=x\nHidden=true\n");
  EXPECT_FALSE(startup_task_exists(folder));

  ASSERT_TRUE(set_startup_task(false, folder, "/usr/bin/brindlemoor"));
  EXPECT_FALSE(std::filesystem::exists(folder / autostart_file_name));
  EXPECT_TRUE(set_startup_task(false, folder, "/usr/bin/brindlemoor"));  // nothing to remove: fine

  write_text(home / "config/file", "");
  // A regular file where a folder is expected makes creation fail instead of throwing.
  EXPECT_FALSE(set_startup_task(true, home / "config/file/autostart", "/usr/bin/brindlemoor"));
}

TEST(Folders, ConfigurationHomeRules) {
  std::map<std::string, std::string, std::less<>> env;
  sys::UserContext user{[&](std::string_view name) -> std::optional<std::string> {
                          auto found = env.find(name);
                          return found == env.end() ? std::nullopt : std::optional(found->second);
                        },
                        std::nullopt, std::nullopt};
  // With no variables at all there is no configuration folder.
  EXPECT_FALSE(default_config_folder(user));
  env["HOME"] = "/home/jo";
  EXPECT_EQ(default_config_folder(user), "/home/jo/.config/com.ostranderfields.brindlemoor");
  // A relative XDG_CONFIG_HOME is ignored in favour of HOME/.config, while an absolute one is
  // used.
  env["XDG_CONFIG_HOME"] = "relative/cfg";  // not absolute: ignored
  EXPECT_EQ(user_config_home(user), "/home/jo/.config");
  env["XDG_CONFIG_HOME"] = "/xdg";
  EXPECT_EQ(default_config_folder(user), "/xdg/com.ostranderfields.brindlemoor");
  env["APPDATA"] = "/appdata";  // a Windows variable; not used here
  EXPECT_EQ(user_config_home(user), "/xdg");
  // Elevated for a user: that user's folders, whatever root's environment says.
  user.elevating_uid = 1000;
  user.elevating_home = "/home/jo";
  EXPECT_EQ(default_config_folder(user), "/home/jo/.config/com.ostranderfields.brindlemoor");
}

}  // namespace
}  // namespace brindlemoor::app

namespace brindlemoor::sys {
namespace {

TEST(CurrentUser, RootActingForAnotherUserTakesThatUsersHome) {
  // Only root reads the elevating-user variables, so the test is skipped for any other user.
  if (::geteuid() != 0) GTEST_SKIP() << "only root acts for another user";
  // Sets the variable on entry and unsets it on exit, without restoring any earlier value.
  struct ScopedVariable {
    const char* name;
    ScopedVariable(const char* n, const char* value) : name(n) { ::setenv(n, value, 1); }
    ~ScopedVariable() { ::unsetenv(name); }
  };
  {
    ScopedVariable sudo("SUDO_UID", "65534");
    const auto user = current_user();
    EXPECT_EQ(user.elevating_uid, 65534u);
    EXPECT_TRUE(user.elevating_home.has_value());  // from the user database, not from root's environment
  }
  {
    // "0x10" is not accepted as a user id, so no elevating user is reported.
    ScopedVariable pkexec("PKEXEC_UID", "0x10");  // not a user id
    EXPECT_FALSE(current_user().elevating_uid);
  }
  // Both scopes have unset their variables by now, so no elevating user remains.
  EXPECT_FALSE(current_user().elevating_uid);
}

}  // namespace
}  // namespace brindlemoor::sys
