/*
 * Checks how the headless logger writes and filters records and how the config folder is picked
 * from the command line. Records go through the log facade into a logger writing to a temporary
 * file, which is then read back whole and compared.
 */
#include "app/headless.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace brindlemoor::app {
namespace {

TEST(HeadlessLogger, FiveWideLevelsAndOnlyTheProgramsOwnTargets) {
  // Each level name is padded to five characters plus a space, so "INFO" gets two spaces and
  // "ERROR" one.
  EXPECT_EQ(HeadlessLogger::line(log::Level::info, "engine started"), "INFO  engine started\n");
  EXPECT_EQ(HeadlessLogger::line(log::Level::warn, "w"), "WARN  w\n");
  EXPECT_EQ(HeadlessLogger::line(log::Level::error, "could not start the engine: x"),
            "ERROR could not start the engine: x\n");
  EXPECT_EQ(HeadlessLogger::line(log::Level::debug, "d"), "DEBUG d\n");

  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  HeadlessLogger logger(out);
  // The target decides here, not the level: "brindlemoor_li" is refused even at error, though it
  // is a prefix of an accepted target.
  EXPECT_TRUE(logger.enabled(log::Level::trace, "brindlemoor_lib::engine"));
  EXPECT_TRUE(logger.enabled(log::Level::info, "brindlemoor_lib"));
  EXPECT_FALSE(logger.enabled(log::Level::error, "brindlemoor_li"));
  EXPECT_FALSE(logger.enabled(log::Level::error, "asio"));

  {
    log::ScopedLogger scoped(&logger);
    // With the facade at info, the debug record is dropped before the logger is asked.
    log::set_max_level(log::Level::info);
    BM_INFO("brindlemoor_lib::app::state", "kept {}", 1);
    BM_DEBUG("brindlemoor_lib::app::state", "below the facade's level");
    BM_ERROR("other_lib", "not ours");
    // A record that reaches the logger without the filter question is still checked.
    logger.log(log::Record{log::Level::error, "other_lib", "not ours either", "", 0});
    BM_WARN("brindlemoor_lib::engine", "kept {}", 2);
  }
  // Writing left the position at the end, so reading starts over from the beginning.
  std::rewind(out);
  char buffer[256] = {};
  // One byte is held back so the buffer stays zero-terminated.
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, out);
  std::fclose(out);
  EXPECT_EQ(std::string(buffer, n), "INFO  kept 1\nWARN  kept 2\n");
}

TEST(HeadlessConfig, FolderFromTheFirstConfigFlagElseTheFallback) {
  using Args = std::vector<std::string>;
  const std::filesystem::path fallback = "/home/u/.config/com.ostranderfields.brindlemoor";
  struct Case {
    Args args;
    std::optional<std::filesystem::path> fallback;
    std::optional<std::filesystem::path> expected;
  };
  // The first --config wins, its next word is taken even when it looks like a flag, and a --config
  // with nothing after it falls back.
  const std::vector<Case> cases = {
      {{"bm", "--headless", "--config", "a", "--config", "b"}, fallback, "a"},
      {{"bm", "--config", "--headless"}, fallback, "--headless"},
      {{"bm", "--headless", "--config"}, fallback, fallback},
      {{"bm", "--headless"}, fallback, fallback},
      {{"bm", "--headless"}, std::nullopt, std::nullopt},
      {{"bm", "--config", "rel/dir"}, std::nullopt, "rel/dir"},
  };
  for (const Case& c : cases) {
    // Streaming the last argument names the failing case.
    EXPECT_EQ(config_folder(c.args, c.fallback), c.expected) << c.args.back();
  }
}

}  // namespace
}  // namespace brindlemoor::app
