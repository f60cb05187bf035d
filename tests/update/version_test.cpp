/*
 * Tests for semantic version parsing and ordering, showing that an optional leading "v" is
 * accepted, malformed strings are rejected and versions compare by precedence.
 */
#include "update/version.h"

#include <gtest/gtest.h>

namespace brindlemoor::update {
namespace {

TEST(Version, ReadsTheSemanticVersionGrammar) {
  const auto v = Version::parse("v2.10.3-rc.1+linux.7");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 2u);
  EXPECT_EQ(v->minor, 10u);
  EXPECT_EQ(v->patch, 3u);
  EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, "linux.7");
  // The leading "v" is not kept when printing.
  EXPECT_EQ(v->to_string(), "2.10.3-rc.1+linux.7");

  // Rejected cases include leading zeros, empty identifiers, surrounding whitespace, an underscore
  // in build metadata and a major number too large to parse.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-a..b", "1.2.3-01",
                          "1.2.3+", "1.2.3+a_b", " 1.2.3", "1.2.3 ", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(Version::parse(bad)) << bad;
  }
}

TEST(Version, OrdersByPrecedence) {
  // Each row is strictly below the next.
  const char* ascending[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                             "1.2.0",        "1.2.1",         "1.10.0",           "2.0.0"};
  // Only neighbouring rows are compared; the bound stops before the last row, which has no
  // successor.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    const auto lower = *Version::parse(ascending[i]);
    const auto higher = *Version::parse(ascending[i + 1]);
    EXPECT_LT(lower, higher) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(higher, lower);
  }
  // Build metadata plays no part in precedence; a leading "v" none at all.
  EXPECT_EQ(*Version::parse("1.2.0+a"), *Version::parse("v1.2.0+b"));
  // Equal versions must not compare as greater.
  EXPECT_FALSE(*Version::parse("1.2.0") > *Version::parse("1.2.0"));
}

}  // namespace
}  // namespace brindlemoor::update
