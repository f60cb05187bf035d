#pragma once
// The waits of support/patience.h as GoogleTest assertions: a wait that runs out fails with its report
// (what it waited for, how long, how busy the machine was, what it saw), to which the test may add more with
// `<<`.

#include <gtest/gtest.h>

#include "support/patience.h"

namespace brindlemoor::testing {

inline ::testing::AssertionResult as_assertion(const Waited& waited) {
  if (waited) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << waited.report;
}

// `done` comes to hold within `bound`, stretched by how busy the machine is.
inline ::testing::AssertionResult eventually(
    std::string_view what, const std::function<bool()>& done, std::chrono::milliseconds bound,
    const Seen& seen = {}, std::chrono::milliseconds longest_step = std::chrono::milliseconds(100)) {
  return as_assertion(wait_for(what, done, bound, seen, longest_step));
}

// `holding` holds for the whole of `span`.
inline ::testing::AssertionResult throughout(std::string_view what, const std::function<bool()>& holding,
                                             std::chrono::milliseconds span, const Seen& seen = {}) {
  return as_assertion(holds_throughout(what, holding, span, seen));
}

}  // namespace brindlemoor::testing
