// The tray's build, its update rules over a recording backend, and its event handlers.

#include "shell/tray.h"

#include <gtest/gtest.h>

#include <array>

#include "fakes.h"

namespace brindlemoor::shell {
namespace {

using testing::FakeTray;

// The two pictures are told apart only by their sizes, 3 bytes when on and 2 when off, which the
// fake reports after decoding.
const std::array<std::uint8_t, 3> on_picture{1, 2, 3};
const std::array<std::uint8_t, 2> off_picture{4, 5};
const TrayPictures picture_table{on_picture, off_picture};

TEST(Tray, BuildsTheMenuAndTheOffIcon) {
  FakeTray tray;
  // A freshly built tray shows the off state: the off picture, the off tooltip and "Turn on" as
  // the toggle's text.
  ASSERT_TRUE(build_tray(tray, picture_table));
  const TrayDefinition& d = *tray.definition;
  EXPECT_EQ(d.id, "main");
  EXPECT_EQ(d.tooltip, "Brindlemoor \u2014 off");
  // The menu does not open on a left click; a left click is left to the popup handling shown
  // below.
  EXPECT_FALSE(d.menu_on_left_click);
  ASSERT_EQ(d.menu.size(), 4u);
  EXPECT_EQ(d.menu[0].id, "open");
  EXPECT_EQ(d.menu[0].text, "Open Brindlemoor");
  EXPECT_EQ(d.menu[1].id, "toggle");
  EXPECT_EQ(d.menu[1].text, "Turn on");
  EXPECT_TRUE(d.menu[2].separator);
  EXPECT_EQ(d.menu[3].id, "quit");
  EXPECT_EQ(d.menu[3].text, "Quit");
  EXPECT_EQ(static_cast<const testing::FakePicture&>(*d.picture).size, off_picture.size());

  FakeTray broken;
  broken.fail_step = "build";
  // A failing build step is reported as a failure of `build_tray`.
  EXPECT_FALSE(build_tray(broken, picture_table));
}

TEST(Tray, UpdatesOnlyWhatChangedAndRetriesAfterAFailure) {
  FakeTray tray;
  ASSERT_TRUE(build_tray(tray, picture_table));
  // A default `TrayState` has nothing cached, so the first update applies everything even though
  // it matches what the build set.
  TrayState state;
  tray.calls.clear();

  ASSERT_TRUE(update_tray(tray, state, picture_table, false, "Brindlemoor \u2014 off"));
  EXPECT_EQ(tray.calls, (std::vector<std::string>{"decode", "picture", "tooltip", "text"}))
      << "the first update applies the state in full";
  tray.calls.clear();
  ASSERT_TRUE(update_tray(tray, state, picture_table, false, "Brindlemoor \u2014 off"));
  EXPECT_TRUE(tray.calls.empty()) << "no change touches nothing";

  // Going on switches the picture to the 3-byte one and the toggle's text to "Turn off".
  ASSERT_TRUE(update_tray(tray, state, picture_table, true, "Brindlemoor \u2014 combining 2 networks"));
  EXPECT_EQ(tray.picture_size, on_picture.size());
  EXPECT_EQ(tray.item_texts["toggle"], "Turn off");
  tray.calls.clear();
  // The cache compares the flag and the tooltip together: a new tooltip alone redoes the decode,
  // the picture and the text as well.
  ASSERT_TRUE(update_tray(tray, state, picture_table, true, "Brindlemoor \u2014 combining 3 networks"));
  EXPECT_EQ(tray.calls, (std::vector<std::string>{"decode", "picture", "tooltip", "text"}))
      << "another tooltip with the same flag sets all three again";
  EXPECT_EQ(tray.tooltip, "Brindlemoor \u2014 combining 3 networks");

  // A failing tooltip: the picture has changed, the text has not, nothing is cached.
  tray.fail_step = "tooltip";
  tray.calls.clear();
  // Going off with a failing tooltip: the off picture is already applied when the tooltip fails,
  // so the text is never set and the cached pair stays as it was.
  auto failed = update_tray(tray, state, picture_table, false, "Brindlemoor \u2014 off");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "tooltip failed");
  EXPECT_EQ(tray.calls, (std::vector<std::string>{"decode", "picture", "tooltip"}));
  EXPECT_EQ(tray.picture_size, off_picture.size());
  EXPECT_EQ(tray.item_texts["toggle"], "Turn off");
  ASSERT_TRUE(state.shown);
  EXPECT_TRUE(state.shown->first) << "the cache keeps the last complete update";

  tray.fail_step.clear();
  tray.calls.clear();
  // Because the cache was not updated by the failure, the next update redoes every step and the
  // toggle reads "Turn on" again.
  ASSERT_TRUE(update_tray(tray, state, picture_table, false, "Brindlemoor \u2014 off"));
  EXPECT_EQ(tray.calls, (std::vector<std::string>{"decode", "picture", "tooltip", "text"}));
  EXPECT_EQ(tray.item_texts["toggle"], "Turn on");
}

TEST(Tray, MissingIconStillGetsItsToggleText) {
  FakeTray tray;  // never built
  TrayState state;
  // Without a built icon only the toggle's text is set, and the pair is cached all the same.
  ASSERT_TRUE(update_tray(tray, state, picture_table, true, "Brindlemoor \u2014 on, 1 network"));
  EXPECT_EQ(tray.calls, std::vector<std::string>{"text"});
  ASSERT_TRUE(state.shown);
  EXPECT_EQ(state.shown->second, "Brindlemoor \u2014 on, 1 network");
}

// Records each action the tray handlers take; `visible` scripts what the popup reports, and the
// anchor and the placed point keep the last values given.
class RecordingActions final : public TrayActions {
 public:
  void toggle_engine() override { calls.push_back("toggle"); }
  void show_popup() override { calls.push_back("show"); }
  void hide_popup() override { calls.push_back("hide"); }
  void prepare_popup() override { calls.push_back("prepare"); }
  bool popup_visible() override { return visible; }
  void set_anchor(double x, double y) override { anchor = {x, y}; }
  void icon_placed(double x, double y) override { placed = {x, y}; }
  void quit() override { calls.push_back("quit"); }

  std::vector<std::string> calls;
  bool visible = false;
  std::optional<std::pair<double, double>> anchor;
  std::optional<std::pair<double, double>> placed;
};

TEST(Tray, LeftReleaseTogglesThePopupAtTheIconsCentre) {
  RecordingActions actions;
  // The icon's rectangle is 24x20 at 1880, 1050, so its centre is 1880 + 12 = 1892 and 1050 + 10 =
  // 1060.
  const IconRect rect{1880, 1050, 24, 20};
  on_tray_icon_event(actions, {TrayEventKind::click, MouseButton::right, ButtonState::up, rect});
  on_tray_icon_event(actions, {TrayEventKind::double_click, MouseButton::left, ButtonState::up, rect});
  for (TrayEventKind kind : {TrayEventKind::move, TrayEventKind::leave}) {
    on_tray_icon_event(actions, {kind, MouseButton::left, ButtonState::up, rect});
  }
  EXPECT_TRUE(actions.calls.empty());
  // The pointer coming onto the icon and the left press ready the popup for the release, unseen.
  on_tray_icon_event(actions, {TrayEventKind::enter, MouseButton::left, ButtonState::up, rect});
  on_tray_icon_event(actions, {TrayEventKind::click, MouseButton::left, ButtonState::down, rect});
  // The pointer entering the icon and the left press each prepare the popup once, before any
  // release.
  EXPECT_EQ(actions.calls, (std::vector<std::string>{"prepare", "prepare"}));
  EXPECT_FALSE(actions.anchor) << "only a left release moves the anchor";
  actions.calls.clear();

  // A left release with the popup hidden shows it, and the anchor is set to the centre of the
  // icon.
  on_tray_icon_event(actions, {TrayEventKind::click, MouseButton::left, ButtonState::up, rect});
  EXPECT_EQ(actions.calls, std::vector<std::string>{"show"});
  EXPECT_EQ(actions.anchor, (std::pair<double, double>{1892, 1060}));

  actions.visible = true;
  on_tray_icon_event(actions,
                     {TrayEventKind::click, MouseButton::left, ButtonState::up, IconRect{10, 20, 4, 6}});
  EXPECT_EQ(actions.calls.back(), "hide");
  // For the rectangle 4x6 at 10, 20 the centre is 10 + 2 = 12 and 20 + 3 = 23; the popup was
  // visible, so it is hidden.
  EXPECT_EQ(actions.anchor, (std::pair<double, double>{12, 23}))
      << "a click that hides still stores its anchor";

  actions.visible = false;
  // A release without a rectangle still shows the popup but leaves the anchor from the click
  // before.
  on_tray_icon_event(actions, {TrayEventKind::click, MouseButton::left, ButtonState::up, std::nullopt});
  EXPECT_EQ(actions.calls.back(), "show");
  EXPECT_EQ(actions.anchor, (std::pair<double, double>{12, 23}))
      << "a click without a point keeps the anchor";
}

TEST(Tray, WhereTheTrayPutsTheIconGoesOnWithoutClicking) {
  RecordingActions actions;
  // A placed event without a rectangle gives no point at all.
  on_tray_icon_event(actions, {TrayEventKind::placed, MouseButton::left, ButtonState::up, std::nullopt});
  EXPECT_FALSE(actions.placed);
  on_tray_icon_event(actions,
                     {TrayEventKind::placed, MouseButton::left, ButtonState::up, IconRect{4, 772, 24, 24}});
  // The 24x24 rectangle at 4, 772 has its centre at 4 + 12 = 16 and 772 + 12 = 784; this is
  // recorded as the placed point, not as the anchor.
  EXPECT_EQ(actions.placed, (std::pair<double, double>{16, 784}));
  EXPECT_TRUE(actions.calls.empty()) << "placing the icon shows and hides nothing";
  EXPECT_FALSE(actions.anchor);
}

TEST(Tray, MenuItemsByTheirIds) {
  RecordingActions actions;
  // "open" shows the popup, and an id with no menu item behind it is ignored without any call.
  for (const char* id : {"toggle", "open", "quit", "nothing"}) on_tray_menu_event(actions, {id});
  EXPECT_EQ(actions.calls, (std::vector<std::string>{"toggle", "show", "quit"}));
}

}  // namespace
}  // namespace brindlemoor::shell
