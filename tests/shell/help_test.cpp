// "--help" and "--version" of the real program without a display, a session bus or a runtime folder, and the
// manual page that tells the same.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "shell/flags.h"
#include "support/netns.h"
#include "support/patience.h"

namespace brindlemoor::shell {
namespace {

using brindlemoor::testing::patient;
using brindlemoor::testing::run_command;

TEST(HelpAndVersion, PrintAndEndBeforeAnythingIsTouched) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const Case cases[] = {
      {{"--help"}, help_text()},
      {{"--version"}, "brindlemoor 1.2.0\n"},
      {{"--headless", "--help"}, help_text()},  // before console mode's rights check
      {{"--autostart", "--version"}, "brindlemoor 1.2.0\n"},
  };
  for (const Case& c : cases) {
    // No DISPLAY, no session bus, no XDG_RUNTIME_DIR: any attempt at them would fail or write to stderr.
    std::vector<std::string> argv{"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", BM_PROGRAM};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto result = run_command(argv, patient(std::chrono::seconds(20)));
    EXPECT_EQ(result.exit_code, 0) << ::testing::PrintToString(c.args);
    EXPECT_EQ(result.output, c.expected) << ::testing::PrintToString(c.args);
  }
}

TEST(HelpAndVersion, AnUnknownOptionIsNamedAndNothingStarts) {
  // Without a display: a tray program that started would fail differently, later, with another code.
  const std::vector<std::vector<std::string>> cases = {
      {"--nonsense"}, {"--turnon"}, {"--autostart", "--Turn-on"}, {"--turn-on=yes"}, {"extra"}};
  for (const auto& args : cases) {
    std::vector<std::string> argv{"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", BM_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = run_command(argv, patient(std::chrono::seconds(20)));
    EXPECT_EQ(result.exit_code, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(result.output, unknown_argument_text(args.back())) << ::testing::PrintToString(args);
  }
  EXPECT_EQ(unknown_argument(std::vector<std::string>{"/usr/bin/brindlemoor", "--autostart", "--turn-on",
                                                      "--elevated", "--turn-on"}),
            std::nullopt);
}

TEST(HelpAndVersion, TheManualPageRendersCleanlyAndNamesEveryFlag) {
  const auto rendered =
      run_command({"/usr/bin/env", "LC_ALL=C.UTF-8", "/usr/bin/groff", "-man", "-ww", "-z", BM_MANPAGE});
  EXPECT_EQ(rendered.exit_code, 0);
  EXPECT_EQ(rendered.output, "") << "groff warnings";
  std::ifstream in(BM_MANPAGE);
  std::stringstream page;
  page << in.rdbuf();
  for (const char* flag : {"autostart", "turn\\-on", "headless", "config", "help", "version"}) {
    EXPECT_NE(page.str().find(std::string("\\-\\-") + flag), std::string::npos) << flag;
  }
  EXPECT_NE(page.str().find("run it as root, for example with"), std::string::npos);
}

}  // namespace
}  // namespace brindlemoor::shell
