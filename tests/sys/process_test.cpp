#include "sys/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace brindlemoor::sys {
namespace {

using namespace std::chrono_literals;

std::string read_all(int fd) {
  std::string out;
  char buffer[256];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// What reaches a running helper arrives whole. A helper that ended leaves a pipe with no reader: the write
// fails as a broken pipe, and this process lives on even with SIGPIPE at its default action (which ends a
// process), with no SIGPIPE left pending from it.
TEST(PipedProcess, WritesReachALiveChildAndFailWithoutASignalOnceItEnded) {
  struct sigaction default_action{}, before{};
  default_action.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &default_action, &before), 0);

  auto echo = spawn_piped("/usr/bin/env", "/bin/cat", {});
  ASSERT_TRUE(echo) << echo.error().message();
  ASSERT_TRUE(echo->write_input("a request\n"));
  echo->close_input();
  EXPECT_EQ(read_all(echo->output()), "a request\n");

  auto ended = spawn_piped("/usr/bin/env", "/bin/true", {});
  ASSERT_TRUE(ended) << ended.error().message();
  ASSERT_EQ(ended->wait_exit(10s), 0);
  const Result<void> written = ended->write_input("a request\n");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().os_code(), EPIPE);
  sigset_t pending;
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_EQ(::sigismember(&pending, SIGPIPE), 0);

  ::sigaction(SIGPIPE, &before, nullptr);
}

}  // namespace
}  // namespace brindlemoor::sys
