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

TEST(Flags, ARestartKeepsTheArgumentsButNotTheStartAtSignIn) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(restart_arguments(Args{"/usr/bin/brindlemoor", "--autostart", "--elevated", "--turn-on"}),
            (Args{"--elevated", "--turn-on"}));
  EXPECT_EQ(restart_arguments(Args{"/usr/bin/brindlemoor", "--autostart=1"}), (Args{"--autostart=1"}));
  EXPECT_EQ(restart_arguments(Args{"/usr/bin/brindlemoor"}), Args{});
  EXPECT_EQ(restart_arguments(Args{}), Args{});
}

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

TEST(Placement, NextToTheTaskbarOnEverySideAndScale) {
  using app::ScreenPoint;
  const double nan = std::nan("");
  struct Case {
    const char* what;
    Monitor monitor;
    std::optional<ScreenPoint> anchor;
    double height;
    Placement expected;
  };
  const Case cases[] = {
      {"bottom taskbar, scale 1", {1.0, 0, 0, 1920, 1040, 0}, std::nullopt, 533, {360, 533, 1548, 495}},
      {"bottom taskbar, anchor in it",
       {1.0, 0, 0, 1920, 1040, 0},
       ScreenPoint{1800, 1060},
       533,
       {360, 533, 1548, 495}},
      {"right taskbar", {1.0, 0, 0, 1872, 1080, 0}, ScreenPoint{1896, 540}, 533, {360, 533, 1500, 535}},
      {"top taskbar, no anchor", {1.0, 0, 40, 1920, 1040, 0}, std::nullopt, 533, {360, 533, 1548, 52}},
      {"top taskbar, anchor", {1.0, 0, 48, 1920, 1032, 0}, ScreenPoint{1800, 24}, 533, {360, 533, 1548, 60}},
      {"left taskbar, anchor", {1.0, 48, 0, 1872, 1080, 0}, ScreenPoint{24, 540}, 533, {360, 533, 60, 535}},
      {"left taskbar without anchor stays right",
       {1.0, 48, 0, 1872, 1080, 0},
       std::nullopt,
       533,
       {360, 533, 1548, 535}},
      {"monitor left of the primary",
       {1.0, -1920, 0, 1920, 1040, 0},
       std::nullopt,
       533,
       {360, 533, -372, 495}},
      {"scale 1.5", {1.5, 0, 0, 2560, 1392, 0}, std::nullopt, 533, {540, 800, 2002, 575}},
      {"scale 1.25, height 640.4", {1.25, 0, 0, 2400, 1300, 0}, std::nullopt, 640.4, {450, 801, 1935, 485}},
      {"scale 1.25, top taskbar",
       {1.25, 0, 50, 2400, 1300, 0},
       ScreenPoint{2300, 20},
       533,
       {450, 666, 1935, 65}},
      {"NaN anchor moves nothing",
       {1.0, 48, 40, 1872, 1040, 0},
       ScreenPoint{nan, nan},
       533,
       {360, 533, 1548, 535}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compute_placement(c.monitor, c.anchor, c.height), c.expected) << c.what;
  }
}

TEST(Placement, PageHeightIsClamped) {
  EXPECT_EQ(clamp_popup_height(50), 100.0);
  EXPECT_EQ(clamp_popup_height(1200), 900.0);
  EXPECT_EQ(clamp_popup_height(640.4), 640.4);
  EXPECT_EQ(clamp_popup_height(100), 100.0);
  EXPECT_EQ(clamp_popup_height(900), 900.0);
}

class PlacePopup : public ::testing::Test {
 protected:
  testing::FakeDesktop desktop;
  app::PopupState popup;
  const Monitor own{1.0, 0, 0, 1920, 1040, 0};
  const Monitor other{1.0, -1920, 0, 1920, 1040, 0};
};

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
