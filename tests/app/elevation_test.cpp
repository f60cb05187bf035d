#include "app/elevation.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_folder.h"
#include "sys/process.h"

namespace brindlemoor::app {
namespace {

using namespace std::chrono_literals;

// A stand-in for the elevation launcher: records its arguments, then ends with `code`.
std::filesystem::path fake_launcher(const testing::TempFolder& folder, int code) {
  const auto path = folder / fmt::format("launcher-{}", code);
  testing::write_text(path, fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\nexit {}\n", code));
  ::chmod(path.c_str(), 0700);
  return path;
}

int wait_exit(sys::ElevatedProcess& process) {
  for (;;) {
    pollfd watch{process.exit_handle(), POLLIN, 0};
    ::poll(&watch, 1, 10000);
    if (auto code = process.try_exit_code()) return *code;
  }
}

TEST(Elevation, RelaunchFlags) {
  EXPECT_EQ(relaunch_parameters(), "--elevated --turn-on");
  EXPECT_EQ(relaunch_arguments(), (std::vector<std::string>{"--elevated", "--turn-on"}));
}

TEST(Elevation, SignInBringsTheEngineBackOnlyForAnAdministratorWithoutRights) {
  EXPECT_EQ(sign_in_relaunch_arguments(),
            (std::vector<std::string>{"--elevated", "--turn-on", "--autostart"}));
  // autostart, administrator (has rights), saved on, may administer
  EXPECT_TRUE(relaunch_at_sign_in(true, false, true, true));
  EXPECT_FALSE(relaunch_at_sign_in(false, false, true, true));  // started by hand: the user turns it on
  EXPECT_FALSE(relaunch_at_sign_in(true, true, true, true));    // has rights: turns on in the set-up step
  EXPECT_FALSE(relaunch_at_sign_in(true, false, false, true));  // saved off
  EXPECT_FALSE(
      relaunch_at_sign_in(true, false, true, false));  // would meet a password prompt at every sign-in
}

TEST(Elevation, TheLauncherGetsTheProgramAndFlagsAsSeparateArguments) {
  testing::TempFolder folder;
  const auto launcher = fake_launcher(folder, 7);
  const std::vector<std::string> arguments{"--elevated", "--turn-on", "a b; rm -rf /"};
  auto process = sys::spawn_elevated(launcher, "/opt/brindle moor/bm", arguments);
  ASSERT_TRUE(process);
  EXPECT_EQ(wait_exit(*process), 7);
  EXPECT_EQ(testing::read_text(launcher.string() + ".args"),
            "/opt/brindle moor/bm\n--elevated\n--turn-on\na b; rm -rf /\n");
  EXPECT_FALSE(sys::spawn_elevated("relative/pkexec", "/bin/true", arguments));
}

TEST(Elevation, APromptThatLeadsNowhereIsCancelled) {
  testing::TempFolder folder;
  auto started = std::make_shared<sys::Event>();
  for (const auto& launcher : {fake_launcher(folder, 126), fake_launcher(folder, 0), folder / "missing"}) {
    auto result = sys::relaunch_elevated(relaunch_arguments(), started, launcher);
    ASSERT_FALSE(result) << launcher;
    EXPECT_EQ(result.error().message(), "the administrator prompt was cancelled");
  }
}

TEST(Elevation, AnnouncedCopyIsSuccessAndConsumesTheAnnouncement) {
  testing::TempFolder folder;
  auto started = std::make_shared<sys::Event>();
  started->set();  // the elevated copy has reached this instance's guard
  EXPECT_TRUE(sys::relaunch_elevated(relaunch_arguments(), started, fake_launcher(folder, 0)));
  EXPECT_FALSE(started->try_take());
  EXPECT_TRUE(sys::relaunch_elevated(relaunch_arguments(), nullptr, fake_launcher(folder, 0)));
}

TEST(Elevation, AdministratorMeansRootOrNetworkAdministration) {
  if (::geteuid() != 0) {
    EXPECT_FALSE(is_administrator());
    return;
  }
  EXPECT_TRUE(is_administrator());
  const pid_t child = ::fork();
  if (child == 0) {
    // An ordinary user without capabilities.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(is_administrator() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace brindlemoor::app
