/*
 * Tests the stack's check macro: a false condition ends the process with its text, place and
 * formatted values; a true one passes.
 */
#include "stack/checks.h"

#include <gtest/gtest.h>

namespace brindlemoor::stack::detail {
namespace {

static_assert(BM_STACK_CHECKS, "the stack's tests run against the stack with its checks");

TEST(StackChecks, ABrokenCheckEndsTheProgramSayingWhatBrokeWhereAndTheValues) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const unsigned una = 1000;
  const unsigned nxt = 999;
  EXPECT_DEATH(
      BM_STACK_CHECK(una <= nxt, "SND.UNA {}, SND.NXT {}", una, nxt),
      "stack check failed at .*checks_test\\.cpp:[0-9]+: una <= nxt \\(SND\\.UNA 1000, SND\\.NXT 999\\)");
  // A condition that holds returns without formatting anything, so the test goes on past it.
  BM_STACK_CHECK(una > nxt, "never formatted: {}", una);
}

}  // namespace
}  // namespace brindlemoor::stack::detail
