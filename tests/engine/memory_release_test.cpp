/*
 * Checks when MemoryRelease::due reports a release: each case feeds a series of open flow counts
 * to one MemoryRelease and compares the zero-based looks that returned true with the expected
 * list.
 */
#include "engine/memory_release.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace brindlemoor::engine {
namespace {

// Open flow counts looked at one after another, and the looks at which a release is due.
struct Case {
  const char* what;
  std::vector<std::size_t> open;
  // Zero-based indices into `open`; for {2000, 0, 0} only the third look, index 2, is due.
  std::vector<std::size_t> due_at;
};

TEST(MemoryReleaseTest, DueOnceAMassCloseSettled) {
  const Case cases[] = {
      {"a trickle never", {10, 9, 8, 200, 100, 0, 50, 0}, {}},
      {"a mass close once it stopped falling", {2000, 1500, 300, 0, 0, 0}, {4}},
      {"one look after a fall in one look", {2000, 0, 0}, {2}},
      {"a close still falling after five looks", {2000, 1700, 1400, 1100, 800, 500, 200, 100, 100}, {5, 8}},
      {"again after a second peak", {1000, 0, 0, 900, 900, 0, 0}, {2, 6}},
      {"only once the fall reached the bound", {1000, 745, 745, 744, 744}, {4}},
  };
  for (const Case& c : cases) {
    // A fresh instance per case, so no earlier case's counts carry over.
    MemoryRelease release;
    std::vector<std::size_t> due_at;
    for (std::size_t i = 0; i < c.open.size(); ++i) {
      if (release.due(c.open[i])) due_at.push_back(i);
    }
    // The case's text names the failing case.
    EXPECT_EQ(due_at, c.due_at) << c.what;
  }
}

}  // namespace
}  // namespace brindlemoor::engine
