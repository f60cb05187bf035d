// A tool run to its end outlives the program that ran it: dpkg, killed with the helper's pipe today, finishes
// an install in a test root of its own after the helper's stand-in was killed halfway through it.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/temp_folder.h"
#include "sys/command.h"
#include "sys/process.h"

namespace brindlemoor::sys {
namespace {

using brindlemoor::testing::read_text;
using brindlemoor::testing::TempFolder;
using brindlemoor::testing::write_text;
using namespace std::chrono_literals;

// Checks `done` until it holds or `limit` passes, looking again every few milliseconds.
template <class Pred>
bool wait_until(Pred done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string package_status(const std::filesystem::path& root, std::string_view package) {
  const std::array<std::string, 4> args{"--admindir=" + (root / "var/lib/dpkg").string(), "--show",
                                        "--showformat=${Status}", std::string(package)};
  const auto asked = system_command_runner()->run("/usr/bin/dpkg-query", args);
  return asked ? asked->output : asked.error().message();
}

TEST(RunToEnd, DpkgFinishesAnInstallAfterTheProgramThatStartedItWasKilled) {
  if (::access("/usr/bin/dpkg", X_OK) != 0) GTEST_SKIP() << "no dpkg on this machine";
  TempFolder folder;
  const std::filesystem::path root = folder / "root";
  std::filesystem::create_directories(root / "var/lib/dpkg/info");
  std::filesystem::create_directories(root / "var/lib/dpkg/updates");
  write_text(root / "var/lib/dpkg/status", "");
  // The package's configuration waits at this pipe until the test lets it go on, after the kill; then it
  // has more to say, which a broken pipe would have ended.
  const std::filesystem::path go = folder / "go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);

  const std::filesystem::path tree = folder / "tree";
  write_text(tree / "DEBIAN" / "control",
             "Package: bm-outliving-test\nVersion: 1.0\nArchitecture: all\n"
             "Maintainer: Test <test@example.invalid>\nDescription: test package\n");
  write_text(
      tree / "DEBIAN" / "postinst",
      fmt::format("#!/bin/sh\necho 'waiting for the go'\nread word < '{}'\necho \"configured: $word\"\n"
                  "echo 'and more words afterwards'\n",
                  go.string()));
  ::chmod((tree / "DEBIAN" / "postinst").c_str(), 0755);
  write_text(tree / "usr" / "share" / "bm-outliving-test" / "file", "contents\n");
  const std::filesystem::path deb = folder / "outliving.deb";
  const std::array<std::string, 4> build{"--root-owner-group", "--build", tree.string(), deb.string()};
  const auto built = system_command_runner()->run("/usr/bin/dpkg-deb", build);
  ASSERT_TRUE(built && built->exit_code == 0);

  const std::filesystem::path output = folder / "dpkg-output.txt";
  const std::vector<std::string> args{output.string(),
                                      "--root=" + root.string(),
                                      "--force-not-root",
                                      "--force-bad-path",
                                      "--force-script-chrootless",
                                      "--log=/dev/null",
                                      "-i",
                                      deb.string()};
  Result<PipedProcess> stand_in = spawn_piped(BM_RUN_TO_END, "/usr/bin/dpkg", args);
  ASSERT_TRUE(stand_in) << stand_in.error().message();
  ASSERT_TRUE(
      wait_until([&] { return read_text(output).find("waiting for the go") != std::string::npos; }, 60s))
      << read_text(output);

  // The helper's end as the OOM killer, or the end of the tray program's session, brings it.
  ASSERT_EQ(::kill(stand_in->pid(), SIGKILL), 0);
  EXPECT_EQ(stand_in->wait_exit(20s), 128 + SIGKILL);
  const int writer = ::open(go.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "go\n", 3), 3);
  ::close(writer);

  EXPECT_TRUE(
      wait_until([&] { return package_status(root, "bm-outliving-test") == "install ok installed"; }, 60s))
      << package_status(root, "bm-outliving-test") << "\n"
      << read_text(output);
  EXPECT_NE(read_text(output).find("and more words afterwards"), std::string::npos) << read_text(output);
}

TEST(RunToEnd, TheOutputComesBackAndTheFileIsANewOne) {
  TempFolder folder;
  const std::filesystem::path output = folder / "out";
  // A link where the file is to be made is replaced, never followed.
  std::filesystem::create_symlink(folder / "elsewhere", output);
  const std::array<std::string, 2> args{"-c", "echo out; echo err >&2; exit 3"};
  const auto ran = system_command_runner()->run_to_end("/bin/sh", args, output);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->exit_code, 3);
  EXPECT_EQ(ran->output, "out\nerr\n");
  EXPECT_FALSE(std::filesystem::exists(folder / "elsewhere"));
  struct stat info{};
  ASSERT_EQ(::lstat(output.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace brindlemoor::sys
