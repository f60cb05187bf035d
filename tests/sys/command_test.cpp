#include "sys/command.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>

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

// The program blocks SIGINT and SIGTERM on its threads and ignores SIGPIPE; a tool it starts must not inherit
// either, or it could neither be interrupted nor see a closed pipe.
TEST(SystemCommandRunner, ToolsStartWithDefaultSignals) {
  sigset_t interrupts, before;
  sigemptyset(&interrupts);
  sigaddset(&interrupts, SIGINT);
  sigaddset(&interrupts, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &interrupts, &before), 0);
  struct sigaction ignore{}, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);

  const std::string args[] = {"-E", "^Sig(Blk|Ign):", "/proc/self/status"};
  const Result<CommandOutput> out = system_command_runner()->run("/usr/bin/grep", args);

  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // The masks in hexadecimal, bit n-1 for signal n. The C library's own real-time signals (32 and up) are its
  // business.
  unsigned long long blocked = ~0ull, ignored = ~0ull;
  ASSERT_EQ(std::sscanf(out->output.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2)
      << out->output;
  EXPECT_EQ(blocked, 0u) << out->output;
  EXPECT_EQ(ignored & 0x7fffffffull, 0u) << out->output;
}

}  // namespace
}  // namespace brindlemoor::sys
