// The wire form of variables passed over the instance socket.

#include "sys/display_environment.h"

#include <gtest/gtest.h>

namespace brindlemoor::sys {
namespace {

// Only display variables whose values have no line break survive a round trip: LD_PRELOAD is not a
// display variable, and the XAUTHORITY value holds a newline.
TEST(DisplayEnvironment, TheWireFormKeepsOnlyDisplayVariablesWithPlainValues) {
  const Variables sent{{"DISPLAY", ":0"},
                       {"LD_PRELOAD", "/tmp/evil.so"},
                       {"XAUTHORITY", "/a\nb"},
                       {"WAYLAND_DISPLAY", "wayland-0"}};
  EXPECT_EQ(decode_variables(encode_variables(sent)),
            (Variables{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}}));
  using namespace std::string_view_literals;
  // Entries end with a NUL, so the last XAUTHORITY entry, which has none, counts as unfinished.
  EXPECT_EQ(decode_variables("DISPLAY=:1\0DISPLAY=:2\0PATH=/x\0noequals\0XAUTHORITY=/cut"sv),
            (Variables{{"DISPLAY", ":1"}}))
      << "the first of a name wins; unknown names, malformed and unfinished entries are dropped";
}

}  // namespace
}  // namespace brindlemoor::sys
