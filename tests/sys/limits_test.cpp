/*
 * Checks that raise_open_file_limit lifts the soft open-file limit to the hard one and reports the
 * values before and after, and that a second call finds nothing left to raise.
 */
#include "sys/limits.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace brindlemoor::sys {
namespace {

TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  if (original.rlim_max < 2) GTEST_SKIP() << "no room below the hard limit";
  rlimit lowered = original;
  lowered.rlim_cur = original.rlim_max / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  const Result<OpenFileLimit> raised = raise_open_file_limit();
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  ::setrlimit(RLIMIT_NOFILE, &original);
  ASSERT_TRUE(raised.has_value()) << raised.error().message();
  EXPECT_EQ(raised->before, lowered.rlim_cur);
  EXPECT_EQ(raised->after, original.rlim_max);
  EXPECT_EQ(now.rlim_cur, original.rlim_max);

  const Result<OpenFileLimit> again = raise_open_file_limit();
  ::setrlimit(RLIMIT_NOFILE, &original);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->before, again->after) << "nothing left to raise";
}

}  // namespace
}  // namespace brindlemoor::sys
