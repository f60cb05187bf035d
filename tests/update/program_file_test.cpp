// The program's own file: replaced by an install, and started again by a restart.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/read_pipe.h"
#include "support/temp_folder.h"
#include "sys/program.h"
#include "sys/restart.h"

namespace brindlemoor::update {
namespace {

using ::testing::HasSubstr;
using testing::TempFolder;

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

TEST(ProgramFile, ReplacedThroughASiblingKeepingItsMode) {
  TempFolder folder;
  const auto program = folder / "brindlemoor";
  testing::write_text(program, "old");
  std::filesystem::permissions(program, std::filesystem::perms(0750));
  ASSERT_TRUE(sys::replace_program_file(program, bytes_of("new")));
  EXPECT_EQ(testing::read_text(program), "new");
  EXPECT_EQ(std::filesystem::status(program).permissions(), std::filesystem::perms(0750));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);

  const auto missing = sys::replace_program_file(folder / "gone", bytes_of("new"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("could not find the program at"));
}

TEST(ProgramFile, AFolderThatCannotBeWrittenIsAPermissionFailure) {
  TempFolder folder;
  const auto program = folder / "brindlemoor";
  testing::write_text(program, "old");
  std::filesystem::permissions(folder.path(), std::filesystem::perms(0555));

  // As root the folder's mode does not stop anyone: the attempt is made as an ordinary user.
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 &&
        (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
      ::_exit(2);
    }
    const auto replaced = sys::replace_program_file(program, bytes_of("new"));
    const std::string text = replaced ? "replaced" : replaced.error().message();
    (void)!::write(pipe[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe[1]);
  const auto message = testing::read_pipe(pipe[0]);
  ::close(pipe[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(message, "could not write the new program into " + folder.path().string() +
                         ": Permission denied (os error 13)");
  EXPECT_EQ(testing::read_text(program), "old");
  std::filesystem::permissions(folder.path(), std::filesystem::perms(0755));
}

TEST(Restart, StartsTheProgramWithItsArgumentsAndNothingElseOfThisProcess) {
  TempFolder folder;
  const auto program = folder / "brindlemoor";
  // The new copy reports its arguments and the descriptors it was given beyond the standard three.
  testing::write_text(program, "#!/bin/sh\necho \"restarted $* fds $(ls /proc/self/fd | wc -l)\"\n");
  std::filesystem::permissions(program, std::filesystem::perms(0755));

  // The new copy inherits the standard handles: its output comes back through a pipe in place of ours. An
  // inheritable descriptor of this process stays behind.
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(pipe[1], STDOUT_FILENO);
  const std::vector<std::string> arguments{"--elevated", "--turn-on"};
  const auto started = sys::start_program(program, arguments);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(pipe[1]);
  ASSERT_TRUE(started) << started.error().message();
  // 0, 1, 2 and the one ls reads.
  EXPECT_EQ(testing::read_pipe(pipe[0]), "restarted --elevated --turn-on fds 4\n");
  ::close(pipe[0]);

  EXPECT_FALSE(sys::start_program(folder / "missing", arguments));
}

}  // namespace
}  // namespace brindlemoor::update
