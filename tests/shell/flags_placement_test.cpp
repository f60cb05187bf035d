// Command-line flags and the popup's placement arithmetic.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fakes.h"
#include "shell/flags.h"
#include "shell/placement.h"
#include "shell/popup.h"

namespace brindlemoor::shell {
namespace {

// Arguments are compared whole and case-sensitively at any index, the program path included. A
// repeat still counts. A prefix, a longer word, an "=1" suffix or a leading space does not.
TEST(HasArg, WholeArgumentsOnlyInAnyPosition) {
  struct Case {
    std::vector<std::string> args;
    bool found;
  };
  const Case cases[] = {
      {{"brindlemoor", "--turn-on"}, true},
      {{"brindlemoor", "--elevated", "--turn-on"}, true},
      {{"brindlemoor", "--turn-on", "--turn-on"}, true},
      {{"--turn-on"}, true},  // the program's own path counts too
      {{"brindlemoor", "--Turn-On"}, false},
      {{"brindlemoor", "--turn-on=1"}, false},
      {{"brindlemoor", "--turn"}, false},
      {{"brindlemoor", "--turn-onx"}, false},
      {{"brindlemoor", " --turn-on"}, false},
      {{"brindlemoor"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(has_arg(c.args, turn_on_flag), c.found) << ::testing::PrintToString(c.args);
  }
}

// The first element, the program path, is dropped along with arguments equal to "--autostart".
// "--autostart=1" stays because only the exact flag is removed, and an empty list gives an empty
// list.
TEST(Flags, ARestartKeepsTheArgumentsButNotTheStartAtSignIn) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(restart_arguments(Args{"/usr/bin/brindlemoor", "--autostart", "--elevated", "--turn-on"}),
            (Args{"--elevated", "--turn-on"}));
  EXPECT_EQ(restart_arguments(Args{"/usr/bin/brindlemoor", "--autostart=1"}), (Args{"--autostart=1"}));
  EXPECT_EQ(restart_arguments(Args{"/usr/bin/brindlemoor"}), Args{});
  EXPECT_EQ(restart_arguments(Args{}), Args{});
}

// Halves round away from zero, so 800.5 becomes 801 and -2.5 becomes -3. Sizes turn negatives and
// NaN into 0 and clamp large values to 4294967295, the largest uint32. Positions saturate at the
// int32 limits and turn NaN into 0.
TEST(Placement, RoundsHalvesAwayFromZeroAndSaturates) {
  EXPECT_EQ(to_physical_size(800.5), 801u);
  EXPECT_EQ(to_physical_size(799.4), 799u);
  EXPECT_EQ(to_physical_size(-3), 0u);
  EXPECT_EQ(to_physical_size(std::nan("")), 0u);
  EXPECT_EQ(to_physical_size(1e12), 4294967295u);
  EXPECT_EQ(to_physical_position(-2.5), -3);
  EXPECT_EQ(to_physical_position(2.5), 3);
  EXPECT_EQ(to_physical_position(-1e12), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(to_physical_position(1e12), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(to_physical_position(std::nan("")), 0);
}

// In these cases Monitor reads {scale, work x, work y, work width, work height, a sixth value} and
// Placement reads {width, height, x, y}. Bottom taskbar: x = 1920 − 360 − 12 = 1548 and y = 1040 −
// 533 − 12 = 495. A work y below the sixth value (40 against 0, 2208 against 2160) moves the popup
// to the top, so y = 40 + 12 = 52. At scale 1.5 the margin is 18: height 799.5 rounds to 800, and
// y = 1392 − 799.5 − 18 = 574.5 rounds to 575.
TEST(Placement, WithoutAnAnchorInTheCornerNextToTheTaskbar) {
  struct Case {
    const char* what;
    Monitor monitor;
    double height;
    Placement expected;
  };
  const Case cases[] = {
      {"bottom taskbar, scale 1", {1.0, 0, 0, 1920, 1040, 0}, 533, {360, 533, 1548, 495}},
      {"top taskbar", {1.0, 0, 40, 1920, 1040, 0}, 533, {360, 533, 1548, 52}},
      {"left taskbar stays right", {1.0, 48, 0, 1872, 1080, 0}, 533, {360, 533, 1548, 535}},
      {"monitor left of the primary", {1.0, -1920, 0, 1920, 1040, 0}, 533, {360, 533, -372, 495}},
      {"scale 1.5", {1.5, 0, 0, 2560, 1392, 0}, 533, {540, 800, 2002, 575}},
      {"scale 1.25, height 640.4", {1.25, 0, 0, 2400, 1300, 0}, 640.4, {450, 801, 1935, 485}},
      {"scale 2, second monitor below with a top panel",
       {2.0, 0, 2208, 3840, 2112, 2160},
       533,
       {720, 1066, 3096, 2232}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compute_placement(c.monitor, std::nullopt, c.height), c.expected) << c.what;
  }
}

// x is the anchor's x less half the width, clamped: 1800 − 180 = 1620 becomes 1548, and 40 − 180 =
// −140 becomes 12. A point inside the work area picks the top edge if it lies above the middle
// (300 < 540 gives 12) and the bottom edge otherwise (900 gives 535). Beside a left panel x = 48 +
// 12 = 60, and y = 540 − 266.5 = 273.5 rounds to 274.
TEST(Placement, WithAnAnchorNextToTheTrayIcon) {
  using app::ScreenPoint;
  const double nan = std::nan("");
  struct Case {
    const char* what;
    Monitor monitor;
    ScreenPoint anchor;
    Placement expected;
  };
  const Monitor bottom_panel{1.0, 0, 0, 1920, 1040, 0};
  const Monitor top_panel{1.0, 0, 48, 1920, 1032, 0};
  const Monitor left_panel{1.0, 48, 0, 1872, 1080, 0};
  const Monitor right_panel{1.0, 0, 0, 1872, 1080, 0};
  const Case cases[] = {
      // Centred on the icon's x, against the edge nearer the icon, kept inside by the margin.
      {"bottom panel, tray at the right", bottom_panel, {1800, 1060}, {360, 533, 1548, 495}},
      {"bottom panel, tray on the left", bottom_panel, {40, 1060}, {360, 533, 12, 495}},
      {"bottom panel, tray in the middle", bottom_panel, {960, 1060}, {360, 533, 780, 495}},
      {"top panel, tray at the right", top_panel, {1800, 24}, {360, 533, 1548, 60}},
      {"top panel, tray on the left", top_panel, {100, 24}, {360, 533, 12, 60}},
      {"a point inside the work area, upper half",
       {1.0, 0, 0, 1920, 1080, 0},
       {600, 300},
       {360, 533, 420, 12}},
      {"a point inside the work area, lower half",
       {1.0, 0, 0, 1920, 1080, 0},
       {600, 900},
       {360, 533, 420, 535}},
      // A vertical panel: beside it, centred on the icon's height.
      {"left panel", left_panel, {24, 540}, {360, 533, 60, 274}},
      {"left panel, icon at the top", left_panel, {24, 10}, {360, 533, 60, 12}},
      {"right panel", right_panel, {1896, 540}, {360, 533, 1500, 274}},
      {"right panel, icon at the bottom", right_panel, {1896, 1070}, {360, 533, 1500, 535}},
      // Scale 2: every logical size doubles.
      {"scale 2, bottom panel, tray on the left",
       {2.0, 0, 0, 3840, 2112, 0},
       {40, 2136},
       {720, 1066, 24, 1022}},
      {"scale 2, bottom panel, tray in the middle",
       {2.0, 0, 0, 3840, 2112, 0},
       {1920, 2136},
       {720, 1066, 1560, 1022}},
      {"scale 1.25, top panel", {1.25, 0, 50, 2400, 1300, 0}, {2300, 20}, {450, 666, 1935, 65}},
      // A second monitor: its own work area, wherever it lies.
      {"second monitor right of the primary, tray at its left",
       {1.0, 1920, 0, 1920, 1040, 0},
       {2000, 1060},
       {360, 533, 1932, 495}},
      {"second monitor at scale 2 right of the primary",
       {2.0, 1920, 0, 3840, 2112, 0},
       {3000, 2130},
       {720, 1066, 2640, 1022}},
      {"second monitor below, top panel",
       {1.0, 0, 1112, 1920, 1048, 1080},
       {1700, 1096},
       {360, 533, 1520, 1124}},
      {"second monitor left of the primary, left panel",
       {1.0, -1872, 0, 1872, 1080, 0},
       {-1900, 540},
       {360, 533, -1860, 274}},
      // A coordinate that is not a number moves nothing.
      {"NaN anchor", {1.0, 48, 40, 1872, 1040, 0}, {nan, nan}, {360, 533, 1548, 535}},
      {"NaN x, y above the work area", {1.0, 0, 40, 1920, 1040, 0}, {nan, 10}, {360, 533, 1548, 52}},
  };
  // For the NaN cases: with both coordinates NaN, the popup lands bottom right at y = 40 + 1040 −
  // 533 − 12 = 535 even though the work area starts at 40. A NaN x with y = 10 above the work area
  // still picks the top at 52.
  for (const Case& c : cases) {
    EXPECT_EQ(compute_placement(c.monitor, c.anchor, 533), c.expected) << c.what;
  }
}

// Height is capped at the work height less two margins, and width likewise, so 900 on the laptop
// becomes 768 − 24 = 744 with y = 12. When not even the margins fit, the size drops to 0 and the
// bottom-right formula gives 20 − 0 − 12 = 8. Zoom scales both sizes, so at 200 % the width is 720
// and x = 1280 − 720 − 12 = 548.
TEST(Placement, NeverTallerOrWiderThanTheWorkAreaItsTopOnScreen) {
  using app::ScreenPoint;
  struct Case {
    const char* what;
    Monitor monitor;
    std::optional<ScreenPoint> anchor;
    double height;
    Placement expected;
  };
  const Monitor laptop{1.0, 0, 0, 1280, 768, 0};  // 1280 x 800 with a 32 px panel at the bottom
  const Case cases[] = {
      {"1280 x 800, no click yet", laptop, std::nullopt, 900, {360, 744, 908, 12}},
      {"1280 x 800, tray at the right", laptop, ScreenPoint{1260, 784}, 900, {360, 744, 908, 12}},
      {"800 x 480", {1.0, 0, 0, 800, 448, 0}, ScreenPoint{780, 464}, 900, {360, 424, 428, 12}},
      {"top panel", {1.0, 0, 32, 1280, 768, 0}, ScreenPoint{1260, 16}, 900, {360, 744, 908, 44}},
      {"left panel", {1.0, 48, 0, 1232, 800, 0}, ScreenPoint{24, 700}, 900, {360, 776, 60, 12}},
      {"scale 2", {2.0, 0, 0, 2560, 1536, 0}, ScreenPoint{2500, 1560}, 900, {720, 1488, 1816, 24}},
      {"exactly fits", laptop, std::nullopt, 744, {360, 744, 908, 12}},
      {"text at 200 %: twice as wide, as high as the work area",
       laptop,
       ScreenPoint{1260, 784},
       640,
       {720, 744, 548, 12}},
      {"a work area smaller than the margins", {1.0, 0, 0, 1280, 20, 0}, std::nullopt, 533, {360, 0, 908, 8}},
      {"text at 200 % on 640 x 480: as wide as the work area less its margins",
       {1.0, 0, 0, 640, 448, 0},
       ScreenPoint{16, 464},
       900,
       {616, 424, 12, 12}},
      {"text at 200 % on a work area narrower than the margins",
       {1.0, 0, 0, 20, 448, 0},
       std::nullopt,
       300,
       {0, 424, 8, 12}},
  };
  for (const Case& c : cases) {
    // The zoom comes from the case's description: 2.0 for the "text at 200" cases, 1.0 for the
    // rest.
    const double zoom = std::string_view(c.what).starts_with("text at 200") ? 2.0 : 1.0;
    EXPECT_EQ(compute_placement(c.monitor, c.anchor, c.height, zoom), c.expected) << c.what;
  }
  // At zoom 1.5 the width is 540 and the height 300 × 1.5 = 450, giving x = 1280 − 540 − 12 = 728
  // and y = 768 − 450 − 12 = 306.
  EXPECT_EQ(compute_placement(laptop, std::nullopt, 300, 1.5), (Placement{540, 450, 728, 306}))
      << "text at 150 %: the page's height grows with it";
}

// Page heights are clamped to 100 through 900, both bounds inclusive. Values inside the range pass
// unchanged.
TEST(Placement, PageHeightIsClamped) {
  EXPECT_EQ(clamp_popup_height(50), 100.0);
  EXPECT_EQ(clamp_popup_height(1200), 900.0);
  EXPECT_EQ(clamp_popup_height(640.4), 640.4);
  EXPECT_EQ(clamp_popup_height(100), 100.0);
  EXPECT_EQ(clamp_popup_height(900), 900.0);
}

// Each test gets a fresh fake desktop and popup state. other lies directly left of own.
class PlacePopup : public ::testing::Test {
 protected:
  testing::FakeDesktop desktop;
  app::PopupState popup;
  const Monitor own{1.0, 0, 0, 1920, 1040, 0};
  const Monitor other{1.0, -1920, 0, 1920, 1040, 0};
};

// At (−100, 1060) on other, x = −100 − 180 = −280 is clamped to −1920 + 1920 − 360 − 12 = −372.
// With no monitor at the point, the own monitor is used, whose work area starts at y 40, and the
// anchor's y of 20 picks the top: y = 52, while x clamps to 12.
TEST_F(PlacePopup, AnchorMonitorWinsElseTheWindowsOwn) {
  desktop.popup->monitor = own;
  ASSERT_TRUE(place_popup(desktop, *desktop.popup, popup));
  EXPECT_TRUE(desktop.points.empty()) << "no anchor: no point query";
  EXPECT_EQ(desktop.popup->position, (std::pair<std::int32_t, std::int32_t>{1548, 495}));

  set_popup_anchor(popup, -100, 1060);
  desktop.at_point = other;
  ASSERT_TRUE(place_popup(desktop, *desktop.popup, popup));
  EXPECT_EQ(desktop.popup->position, (std::pair<std::int32_t, std::int32_t>{-372, 495}));

  // An anchor that no monitor contains: the window's own monitor, still compared with the anchor.
  set_popup_anchor(popup, -100, 20);
  desktop.at_point.reset();
  desktop.popup->monitor = Monitor{1.0, 0, 40, 1920, 1040, 0};
  ASSERT_TRUE(place_popup(desktop, *desktop.popup, popup));
  EXPECT_EQ(desktop.popup->position, (std::pair<std::int32_t, std::int32_t>{12, 52}));
}

// With no anchor and no own monitor, place_popup succeeds without touching the window. Each error
// returns its own message: first the point query, then the own monitor, then set_size, after which
// no position is set.
TEST_F(PlacePopup, NoMonitorChangesNothingAndErrorsStopEarly) {
  ASSERT_TRUE(place_popup(desktop, *desktop.popup, popup));
  EXPECT_TRUE(desktop.popup->calls.empty());

  set_popup_anchor(popup, 10, 10);
  desktop.point_error = "point query failed";
  desktop.popup->monitor = own;
  auto placed = place_popup(desktop, *desktop.popup, popup);
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().message(), "point query failed");
  EXPECT_TRUE(desktop.popup->calls.empty());

  desktop.point_error.reset();
  desktop.at_point = own;
  desktop.popup->monitor_error = "own monitor failed";
  placed = place_popup(desktop, *desktop.popup, popup);
  ASSERT_FALSE(placed) << "the own monitor is asked even when the anchor found one";
  EXPECT_EQ(placed.error().message(), "own monitor failed");

  desktop.popup->monitor_error.reset();
  desktop.popup->size_error = "cannot size";
  placed = place_popup(desktop, *desktop.popup, popup);
  ASSERT_FALSE(placed);
  EXPECT_EQ(desktop.popup->calls, std::vector<std::string>{"size"}) << "no position after a failed size";
}

// The popup is still shown and focused after placement and show both fail. Only show and focus are
// recorded because the monitor failure stops placement before any size. With the window gone,
// show, hide and popup_visible do nothing and report it not visible.
TEST_F(PlacePopup, ShowPlacesShowsAndFocusesDroppingFailures) {
  desktop.popup->monitor_error = "no monitors today";
  desktop.popup->show_error = true;
  show_popup_window(desktop, popup);
  EXPECT_EQ(desktop.popup->calls, (std::vector<std::string>{"show", "focus"}));

  desktop.popup.reset();
  show_popup_window(desktop, popup);  // a missing window: nothing, no crash
  hide_popup_window(desktop);
  EXPECT_FALSE(popup_visible(desktop));
}

}  // namespace
}  // namespace brindlemoor::shell
