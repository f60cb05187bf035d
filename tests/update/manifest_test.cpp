/*
 * Tests manifest parsing on JSON written inline. parse_manifest turns an answer into a manifest or
 * an error, and release_for then picks the entry for a list of platform keys, tried in order. An
 * error carries a message and a `malformed` flag. The tests pin both the flag and the exact
 * wording, so any change to the error texts must be made here too.
 */
#include "update/manifest.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace brindlemoor::update {
namespace {

// A list of one key gives the single-platform wording of the missing-platform error. A list of two
// gives the fallback wording (see MissingPlatformNamesTheKeysTried).
const std::vector<std::string> linux_targets{"linux-x86_64"};

TEST(Manifest, PerPlatformEntries) {
  // An unknown top-level field such as "extra" does not fail the parse. The release comes from the
  // matching key under "platforms", not from the windows entry beside it.
  const auto manifest = parse_manifest(R"({
    "version": "1.3.0", "notes": "Faster.", "pub_date": "2026-11-02T09:30:00Z",
    "platforms": {
      "linux-x86_64": {"url": "https://example.test/linux", "signature": "sig-l"},
      "windows-x86_64": {"url": "https://example.test/win", "signature": "sig-w"}
    }, "extra": 1})");
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(manifest->version_text, "1.3.0");
  EXPECT_EQ(manifest->notes, "Faster.");
  EXPECT_EQ(manifest->pub_date, "2026-11-02T09:30:00Z");
  const auto release = release_for(*manifest, linux_targets);
  ASSERT_TRUE(release);
  EXPECT_EQ(release->url, "https://example.test/linux");
  EXPECT_EQ(release->signature, "sig-l");
}

TEST(Manifest, NameStandsForVersionAndTopLevelUrlServesEveryPlatform) {
  // The "v" before the text in "name" is dropped, so the version equals 1.3.0. Without a
  // "platforms" object the top-level url and signature answer whatever key is asked, even a
  // made-up one.
  const auto manifest =
      parse_manifest(R"({"name": "v1.3.0", "url": "https://example.test/all", "signature": "s"})");
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(manifest->version, *Version::parse("1.3.0"));
  EXPECT_FALSE(manifest->notes);
  EXPECT_FALSE(manifest->pub_date);
  const auto release = release_for(*manifest, std::vector<std::string>{"anything-at-all"});
  ASSERT_TRUE(release);
  EXPECT_EQ(release->url, "https://example.test/all");
}

TEST(Manifest, MissingPlatformNamesTheKeysTried) {
  const auto manifest = parse_manifest(
      R"({"version": "1.3.0", "platforms": {"windows-x86_64": {"url": "https://x", "signature": "s"}}})");
  ASSERT_TRUE(manifest);
  // With one key the message names it alone.
  EXPECT_EQ(release_for(*manifest, linux_targets).error(),
            "the platform `linux-x86_64` was not found in the response `platforms` object");
  // With two keys both are joined by ", " inside a single pair of backticks.
  EXPECT_EQ(release_for(*manifest, std::vector<std::string>{"linux-x86_64-deb", "linux-x86_64"}).error(),
            "None of the fallback platforms `linux-x86_64-deb, linux-x86_64` were found in the response "
            "`platforms` object");
}

TEST(Manifest, BadPublicationDateIsReportedWithItsCause) {
  // The strings break the format in turn: an impossible day, hour 24, no offset, a one-digit
  // offset hour, a fraction with no digits, and a date without a time.
  for (const char* date : {"yesterday", "2026-02-30T00:00:00Z", "2026-01-01T24:00:00Z", "2026-01-01T10:00:00",
                           "2026-01-01T10:00:00+1:00", "2026-01-01T10:00:00.Z", "2026-01-01"}) {
    const auto manifest = parse_manifest(fmt::format(
        R"({{"version": "1.3.0", "pub_date": "{}", "url": "https://x", "signature": "s"}})", date));
    ASSERT_FALSE(manifest) << date;
    // A bad pub_date is not `malformed`. That flag is kept for answers that are no manifest at
    // all, which are tested below.
    EXPECT_FALSE(manifest.error().malformed);
    EXPECT_TRUE(manifest.error().message.starts_with("invalid value for `pub_date`: "))
        << manifest.error().message;
    // The rejected text is quoted in the message, so a feed author can see which value failed.
    EXPECT_NE(manifest.error().message.find(date), std::string::npos) << manifest.error().message;
  }
  const auto number =
      parse_manifest(R"({"version": "1.3.0", "pub_date": 7, "url": "https://x", "signature": "s"})");
  ASSERT_FALSE(number);
  // A value that is not text is reported with its JSON form after "found".
  EXPECT_EQ(number.error().message, "invalid value for `pub_date`: expected text, found 7");

  // check_date_time accepts a leap second, a lowercase "t", a space as separator, a fraction, and
  // numeric offsets of either sign.
  for (const char* good :
       {"2024-02-29T23:59:60Z", "2026-01-01t10:00:00.125+05:30", "2026-01-01 10:00:00-08:00"}) {
    EXPECT_TRUE(check_date_time(good)) << good;
  }
}

TEST(Manifest, AnswersThatAreNoManifestAreMalformed) {
  // Each answer is malformed: empty text, HTML, a non-object, a missing or unreadable version, a
  // release without url or signature, "platforms" that is not an object, and a platform entry
  // without a signature.
  for (const char* body : {"", "<html>", "[1]", R"({"url": "https://x", "signature": "s"})",
                           R"({"version": "soon", "url": "https://x", "signature": "s"})",
                           R"({"version": "1.3.0"})", R"({"version": "1.3.0", "platforms": []})",
                           R"({"version": "1.3.0", "platforms": {"linux-x86_64": {"url": "https://x"}}})"}) {
    const auto manifest = parse_manifest(body);
    ASSERT_FALSE(manifest) << body;
    EXPECT_TRUE(manifest.error().malformed) << body;
  }
}

}  // namespace
}  // namespace brindlemoor::update
