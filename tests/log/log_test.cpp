/*
 * Checks the logging macros against the shared logger state. With no logger installed, enabled()
 * is false and records are dropped. Once a CaptureLogger is installed, records reach it up to the
 * level set with set_max_level, carrying their target and formatted message.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include "support/capture_logger.h"

namespace brindlemoor::log {
namespace {

TEST(Log, RecordsGoNowhereWithoutALogger) {
  EXPECT_FALSE(enabled(Level::error, "brindlemoor_lib::engine"));
  BM_ERROR("brindlemoor_lib::engine", "dropped {}", 1);  // must not crash
}

TEST(Log, RecordsReachTheInstalledLoggerUpToTheMaximumLevel) {
  testing::CaptureLogger capture;
  // With the maximum at info, the BM_DEBUG record below is dropped, which leaves exactly one
  // record.
  set_max_level(Level::info);
  BM_INFO("brindlemoor_lib::engine", "adapter up on interface {}", 7);
  BM_DEBUG("brindlemoor_lib::engine", "not kept");
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "adapter up on interface 7");
  EXPECT_EQ(records[0].target, "brindlemoor_lib::engine");
  EXPECT_EQ(level_name(records[0].level), "INFO");
}

}  // namespace
}  // namespace brindlemoor::log
