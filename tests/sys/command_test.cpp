#include "sys/command.h"

#include <gtest/gtest.h>

namespace brindlemoor::sys {
namespace {

TEST(SystemCommandRunner, RunsByPathWithArgumentsTakenLiterally) {
  auto runner = system_command_runner();
  const std::string args[] = {"%s|%s", "two words", "$HOME;`id`"};
  const Result<CommandOutput> out = runner->run("/usr/bin/printf", args);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(out->output, "two words|$HOME;`id`");

  const Result<CommandOutput> failed = runner->run("/bin/false", {});
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->exit_code, 1);
}

TEST(SystemCommandRunner, RefusesRelativeAndMissingPrograms) {
  auto runner = system_command_runner();
  EXPECT_EQ(runner->run("printf", {}).error().kind(), ErrorKind::invalid_input);
  EXPECT_EQ(runner->run("/nonexistent/tool", {}).error().kind(), ErrorKind::not_found);
}

}  // namespace
}  // namespace brindlemoor::sys
