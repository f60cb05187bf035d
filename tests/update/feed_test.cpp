/*
 * Checks how feed endpoints get this platform's values, what this_platform reports on Linux, and
 * which URLs count as HTTPS.
 */
#include "update/feed.h"

#include <gtest/gtest.h>

namespace brindlemoor::update {
namespace {

TEST(Feed, FillsPlaceholdersPlainAndUrlEncoded) {
  const Platform platform{"1.2.0", "linux", "x86_64", "deb"};
  const struct {
    const char* endpoint;
    const char* url;
  } cases[] = {
      {"https://u.test/{{target}}/{{arch}}/{{current_version}}?b={{bundle_type}}",
       "https://u.test/linux/x86_64/1.2.0?b=deb"},
      {"https://u.test/%7B%7Btarget%7D%7D-%7b%7barch%7d%7d/%7B%7Bcurrent_version%7D%7D/"
       "%7B%7Bbundle_type%7D%7D",
       "https://u.test/linux-x86_64/1.2.0/deb"},
      // Unknown names, half placeholders and other escapes stay as they are.
      {"https://u.test/{{other}}/{{target}/%7Btarget%7D/%20",
       "https://u.test/{{other}}/{{target}/%7Btarget%7D/%20"},
      {"https://u.test/{{{{target}}}}", "https://u.test/{{linux}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(fill_placeholders(c.endpoint, platform), c.url) << c.endpoint;
}

TEST(Feed, ThisPlatform) {
  const auto platform = this_platform("1.2.0");
  EXPECT_EQ(platform.current_version, "1.2.0");
  EXPECT_EQ(platform.target, "linux");
  EXPECT_EQ(platform.bundle_type, "deb");
  // The platform key is target and arch joined by a dash, the same form the signed statement
  // carries.
  EXPECT_EQ(platform.key(), "linux-" + platform.arch);
}

TEST(Feed, OnlyHttpsCounts) {
  EXPECT_TRUE(is_https("https://u.test/x"));
  EXPECT_TRUE(is_https("HTTPS://u.test/x"));
  // The scheme is matched regardless of case but needs both slashes; plain http, other schemes and
  // an empty string fail.
  for (const char* url : {"http://u.test/x", "ftp://u.test", "https:/u.test", "file:///etc/passwd", ""}) {
    EXPECT_FALSE(is_https(url)) << url;
  }
}

}  // namespace
}  // namespace brindlemoor::update
