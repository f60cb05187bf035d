/*
 * Checks the Usage record, today's byte count, through its compact JSON text, its day-by-day
 * counting and its file. The text is parsed from an object whose keys may come in any order, from
 * an object with unknown keys, or from a two-element array. Any flaw yields an empty result, and
 * load then gives the default record. The local date follows the TZ variable.
 */
#include <gtest/gtest.h>

#include "app/settings.h"
#include "support/temp_folder.h"
#include "sys/clock.h"

namespace brindlemoor::app {
namespace {

TEST(UsageText, IsCompactAndRoundTrips) {
  const Usage usage{{2025, 3, 9}, 1234};
  EXPECT_EQ(usage.to_text(), R"({"date":[2025,3,9],"bytes":1234})");
  EXPECT_EQ(Usage::from_text(usage.to_text()), usage);
  EXPECT_EQ(Usage::from_text(R"([[2025,3,9],1234])"), usage);
  EXPECT_EQ(Usage::from_text(R"( {"bytes":1234,"extra":[1],"date":[2025,3,9]} )"), usage);
  EXPECT_EQ(Usage::from_text(R"({"date":[2025,3,9],"x":1,"bytes":1234,"x":2})"), usage)
      << "a key the record does not have may repeat";
  // The largest year and byte count still parse, so the limits sit at 65535 and 2^64-1; the year
  // 70000 below is refused.
  EXPECT_EQ(Usage::from_text(R"({"date":[65535,12,31],"bytes":18446744073709551615})")->bytes,
            18446744073709551615ull);
}

TEST(UsageText, FlawsGiveTheZeroRecord) {
  // Each text has one flaw: it is empty, lacks bytes, has a year out of range, has a four-part
  // date, has negative bytes, repeats a known key, is a three-element array, or has fractional
  // bytes.
  for (const char* text : {"", R"({"date":[2025,3,9]})", R"({"date":[70000,1,1],"bytes":1})",
                           R"({"date":[2025,3,9,1],"bytes":1})", R"({"date":[2025,3,9],"bytes":-1})",
                           R"({"date":[2025,3,9],"bytes":1,"bytes":2})", R"([[2025,3,9],1,2])",
                           R"({"date":[2025,3,9],"bytes":1.5})"}) {
    EXPECT_FALSE(Usage::from_text(text)) << text;
  }
  testing::TempFolder folder;
  testing::write_text(folder / "usage.json", R"({"date":[2025,3,9]})");
  EXPECT_EQ(Usage::load(folder / "usage.json"), Usage{});
  EXPECT_EQ(Usage::load(folder / "none.json"), Usage{});
}

TEST(UsageCounting, ANewDayStartsFromThatTicksTraffic) {
  Usage usage;  // unknown day: never equal to a real one
  const LocalDate monday{2025, 3, 10}, tuesday{2025, 3, 11};
  EXPECT_EQ(usage.bytes_on(monday), 0u);
  usage.add(100, monday);
  usage.add(50, monday);
  EXPECT_EQ(usage, (Usage{monday, 150}));
  EXPECT_EQ(usage.bytes_on(tuesday), 0u);
  // A different day replaces the count rather than adding to it: Monday's 150 followed by 7 on
  // Tuesday gives {Tuesday, 7}, not 157.
  usage.add(7, tuesday);
  EXPECT_EQ(usage, (Usage{tuesday, 7}));
}

TEST(UsageCounting, LocalDateFollowsTheTimeZone) {
  ::setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14: the local date is ahead of UTC's
  ::tzset();
  // Noon UTC on 9 March plus fourteen hours is 02:00 on 10 March in local time.
  const auto noon_utc = std::chrono::sys_days{std::chrono::year{2025} / 3 / 9} + std::chrono::hours{12};
  EXPECT_EQ(sys::local_date(noon_utc), (LocalDate{2025, 3, 10}));
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(sys::local_date(noon_utc), (LocalDate{2025, 3, 9}));
  ::unsetenv("TZ");
  ::tzset();
}

TEST(UsageFile, SaveWritesTheCompactText) {
  testing::TempFolder folder;
  const Usage usage{{2025, 3, 9}, 99};
  // The cfg folder does not exist yet, so save must create it.
  usage.save(folder / "cfg/usage.json");
  EXPECT_EQ(testing::read_text(folder / "cfg/usage.json"), R"({"date":[2025,3,9],"bytes":99})");
  EXPECT_EQ(Usage::load(folder / "cfg/usage.json"), usage);
}

}  // namespace
}  // namespace brindlemoor::app
