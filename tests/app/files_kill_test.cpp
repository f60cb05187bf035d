// A program killed outright (kill -9) while it rewrites settings.json and usage.json leaves each file either
// as it was or as it was being written, never cut short.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "app/settings.h"
#include "support/temp_folder.h"

namespace brindlemoor::app {
namespace {

// Rewrites both files for ever, telling the parent after each pair.
[[noreturn]] void keep_writing(const std::filesystem::path& folder, int report) {
  Settings settings;
  Usage usage{{2026, 12, 13}, 0};
  for (std::uint32_t round = 1;; ++round) {
    settings.links["eth0"] = LinkPrefs{
        .enabled = round % 2 == 0, .weight = 1 + round % 10, .label = "label " + std::to_string(round)};
    settings.save(folder / "settings.json");
    usage.bytes = round;
    usage.save(folder / "usage.json");
    const char tick = 'x';
    if (::write(report, &tick, 1) != 1) ::_exit(1);
  }
}

TEST(FilesUnderKill, AKilledWriterLeavesCompleteFiles) {
  std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 20; ++attempt) {
    brindlemoor::testing::TempFolder folder;
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      keep_writing(folder.path(), pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    // Let it finish a random number of rounds, then kill it somewhere inside the next one.
    const int rounds = std::uniform_int_distribution<int>(1, 40)(random);
    char tick;
    for (int i = 0; i < rounds; ++i) ASSERT_EQ(::read(pipe_fds[0], &tick, 1), 1);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(pipe_fds[0]);

    const std::string settings_text = brindlemoor::testing::read_text(folder / "settings.json");
    Result<Settings> settings = Settings::from_text(settings_text);
    ASSERT_TRUE(settings) << settings_text;
    ASSERT_EQ(settings->links.count("eth0"), 1u);
    const std::string usage_text = brindlemoor::testing::read_text(folder / "usage.json");
    Result<Usage> usage = Usage::from_text(usage_text);
    ASSERT_TRUE(usage) << usage_text;
    EXPECT_GE(usage->bytes, static_cast<std::uint64_t>(rounds));
  }
}

}  // namespace
}  // namespace brindlemoor::app
