/*
 * Checks that an Error made from an OS error number, or from a system-category std::error_code,
 * keeps the number, maps it to an ErrorKind and shows the system's text with the code, and that
 * context() adds a prefix while keeping both.
 */
#include "rt/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace brindlemoor {
namespace {

TEST(Error, OsErrorsShowTheSystemTextAndTheCode) {
  Error e = Error::os(ECONNREFUSED);
  EXPECT_EQ(e.message(), "Connection refused (os error 111)");
  EXPECT_EQ(e.kind(), ErrorKind::connection_refused);
  EXPECT_EQ(e.os_code(), ECONNREFUSED);
}

TEST(Error, ContextKeepsKindAndCode) {
  Error e = Error::os(EEXIST).context("adding a route");
  EXPECT_EQ(e.message(), "adding a route failed: File exists (os error 17)");
  EXPECT_EQ(e.kind(), ErrorKind::already_exists);
  EXPECT_EQ(e.os_code(), EEXIST);
}

TEST(Error, ErrorCodesOfTheSystemCategoryBecomeOsErrors) {
  Error e = Error::from(std::error_code(ETIMEDOUT, std::system_category()));
  EXPECT_EQ(e.kind(), ErrorKind::timed_out);
  EXPECT_EQ(e.message(), "Connection timed out (os error 110)");
}

}  // namespace
}  // namespace brindlemoor
