// The popup on small screens with six networks and the engine on, with text at its normal size and at twice
// that: the window is never taller than the work area less its margins, its top with the switch stays on
// screen, nothing lies over the switch, the status line or the footer, and the networks scroll under the
// pointer's wheel to the last one. Turning on and off leaves the switch under the pointer.

#include "tray_program.h"

namespace brindlemoor::shell::testing {
namespace {

constexpr int networks = 6;

// `done` comes to hold within `bound`, stretched by how busy the machine is.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  return static_cast<bool>(eventually("the popup to show what the test waits for", done, bound));
}

// What lies outside the scrolled middle `pane` of a view: each text and control drawn there that is not
// whole inside the window, or that something else covers at its middle ("cut" or "covered", with its text).
constexpr const char* outside_the_pane = R"JS(
const outside = (pane) => {
  const faults = [];
  for (const e of document.querySelectorAll('.popup *')) {
    if (pane.contains(e) || e.closest('.assistive, svg')) continue;
    const control = e.matches('button, [role=switch]');
    const text = [...e.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
    if (!control && !text) continue;
    const r = e.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) continue;
    const name = (e.getAttribute('aria-label') || e.textContent).trim().slice(0, 40);
    if (r.left < -0.5 || r.top < -0.5 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5)
      faults.push('cut: ' + name);
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (!hit || !(e.contains(hit) || hit.contains(e))) faults.push('covered: ' + name);
  }
  return faults;
};
)JS";

// The main view's layout in its window, in CSS pixels: each fact must hold; with the count of rows.
constexpr const char* main_layout = R"JS(
const at = (r) => document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
const master = document.querySelector('[role=switch][aria-label="Brindlemoor"]');
const status = document.querySelector('.status-line');
const footer = document.querySelector('.footer');
const body = document.querySelector('.main-body');
const rows = document.querySelectorAll('.network-row');
if (!master || !status || !footer || !body || rows.length === 0) return null;
const m = master.getBoundingClientRect();
const s = status.getBoundingClientRect();
const f = footer.getBoundingClientRect();
const b = body.getBoundingClientRect();
const last = rows[rows.length - 1].getBoundingClientRect();
const popup = document.querySelector('.popup').getBoundingClientRect();
return {
  facts: {
    pageInWindow: popup.top >= -0.5 && popup.bottom <= innerHeight + 0.5,
    switchOnScreen: m.top >= 0 && m.bottom <= innerHeight && m.right <= innerWidth + 0.5,
    switchOnTop: master.contains(at(m)),
    switchClearOfStatus: m.left >= s.right || m.bottom <= s.top || m.top >= s.bottom,
    statusOnTop: status.contains(at(s)),
    footerUnderTheMiddle: f.top >= b.bottom - 0.5,
    footerWhole: f.bottom <= innerHeight + 0.5 && f.right <= innerWidth + 0.5,
    footerOnTop: footer.contains(at(f)),
    middleNotAStrip: b.height >= 40,
  },
  outside: outside(body),
  rows: rows.length,
  scrolls: body.scrollHeight > body.clientHeight + 1,
  lastInSight: last.top >= b.top - 0.5 && last.bottom <= b.bottom + 0.5,
};)JS";

// The same for the settings: their body under the header to the window's bottom, and their last control.
constexpr const char* settings_layout = R"JS(
const header = document.querySelector('.header.sub');
const body = document.querySelector('.settings-body');
if (!header || !body) return null;
const h = header.getBoundingClientRect();
const b = body.getBoundingClientRect();
const controls = body.querySelectorAll('button, [role=switch], input');
const last = controls[controls.length - 1].getBoundingClientRect();
return {
  facts: {
    underHeader: b.top >= h.bottom - 0.5,
    toTheBottom: Math.abs(b.bottom - innerHeight) <= 0.5,
    notAStrip: b.height >= 40,
  },
  outside: outside(body),
  scrolls: body.scrollHeight > body.clientHeight + 1,
  lastInSight: last.top >= b.top - 0.5 && last.bottom <= b.bottom + 0.5,
};)JS";

class SmallScreen : public TrayProgram, public ::testing::WithParamInterface<Screen> {
 protected:
  SmallScreen() : TrayProgram("S", GetParam(), networks) {}

  std::optional<std::pair<int, int>> switch_on_screen(WebDriver& page) const {
    return on_screen(page, "[role=switch][aria-label=\"Brindlemoor\"]");
  }

  // Turns the engine on or off with a click on the switch; the switch stays where the pointer is.
  void switch_to(WebDriver& page, bool on) {
    // Waited for: on a busy desktop the tray may take the icon in only after the program's grace, and the
    // popup, given a taskbar entry meanwhile, is mapped anew.
    std::optional<std::pair<int, int>> before;
    ASSERT_TRUE(wait_until([&] { return (before = switch_on_screen(page)).has_value(); }, 20s))
        << popup_place();
    desktop.click(before->first, before->second, 1);
    const std::string routes = on ? "0.0.0.0/1 128.0.0.0/2 192.0.0.0/3 ::/1 8000::/1 " : "";
    ASSERT_TRUE(wait_until([&] { return capture_routes() == routes; }, 30s))
        << (on ? "on" : "off") << ": " << capture_routes();
    ASSERT_TRUE(wait_until(
        [&] { return query(page, on ? ".throughput" : ".off-callout", "return true;").contains("value"); },
        20s));
    EXPECT_EQ(switch_on_screen(page), before) << (on ? "turned on, " : "turned off, ") << popup_place();
  }

  // The popup once the pointer has left it: as high as the page asks, within the work area less its margins,
  // next to the panel.
  void expect_fitted(WebDriver& page) const {
    const int bottom = desktop.work_height() - margin;
    ASSERT_TRUE(wait_until(
        [&] {
          const auto g = popup_geometry();
          return g && g->y + g->height == bottom &&
                 query(page, ".popup", "return e.style.height;")["value"] == "";
        },
        20s))
        << popup_place();
    const Geometry window = *popup_geometry();
    EXPECT_GE(window.y, margin) << "the top on screen: " << popup_place();
    EXPECT_LE(window.height, desktop.work_height() - 2 * margin) << popup_place();
    // As wide as the text size makes it, within the screen less the margins.
    const int width = desktop.screen().width;
    EXPECT_EQ(window.width, std::min(360 * desktop.screen().dpi / 96, width - 2 * margin)) << popup_place();
    EXPECT_GE(window.x, margin) << popup_place();
    EXPECT_LE(window.x + window.width, width - margin) << popup_place();
  }

  // Runs a layout script of the page; null until its view is there.
  static nlohmann::json layout(WebDriver& page, const std::string& script) {
    return page.run(std::string(outside_the_pane) + script)["value"];
  }

  // A view's layout facts hold, nothing outside its middle `pane` is cut or covered, and the pane scrolls
  // under the wheel until its last row or control is in sight. Screenshots `tag` and `tag`-scrolled.
  void check_view(WebDriver& page, const std::string& script, const std::string& pane,
                  const std::string& tag) {
    nlohmann::json found;
    ASSERT_TRUE(wait_until([&] { return (found = layout(page, script)).is_object(); }, 20s)) << tag;
    desktop.screenshot(tag + ".png");
    for (const auto& [fact, holds] : found["facts"].items()) {
      EXPECT_EQ(holds, true) << tag << ": " << fact << " in " << found.dump() << ", " << popup_place();
    }
    EXPECT_EQ(found["outside"], nlohmann::json::array()) << tag << ", " << popup_place();
    if (found["scrolls"] == true) {
      EXPECT_EQ(found["lastInSight"], false) << tag << ": a middle that scrolls hides its end at first";
      const std::optional<std::pair<int, int>> middle = on_screen(page, pane);
      ASSERT_TRUE(middle) << tag << ", " << popup_place();
      const auto [x, y] = *middle;
      desktop.x({"/usr/bin/xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "--repeat",
                 "30", "--delay", "30", "5"});
    }
    EXPECT_TRUE(wait_until([&] { return layout(page, script).value("lastInSight", false); }, 20s))
        << tag << ": the last in sight: " << layout(page, script).dump();
    desktop.screenshot(tag + "-scrolled.png");
  }

  // One start of the program at the desktop's text size: the checks above, with screenshots named by `tag`.
  void look_at_the_popup(int run, const std::string& tag) {
    auto program = start(run);
    ASSERT_TRUE(wait_until([&] { return popup_shown() && desktop.tray_icon(); }, 60s))
        << brindlemoor::testing::read_text(stderr_path(run));
    WebDriver page(topology.client(), inspector_port, driver_port);
    ASSERT_TRUE(wait_until(
        [&] {
          return page.run("return document.querySelectorAll('.network-row').length;")["value"] == networks;
        },
        30s))
        << "six networks";

    // On, off and on again, the pointer on the switch (a later start turns on by itself: "on" is saved).
    if (capture_routes().empty()) switch_to(page, true);
    switch_to(page, false);
    switch_to(page, true);
    if (HasFatalFailure()) return;

    desktop.x({"/usr/bin/xdotool", "mousemove", "2", "2"});
    expect_fitted(page);
    check_view(page, main_layout, ".main-body", tag + "-main");

    // The settings, opened with a click, keep the window's height and scroll to their last control.
    const int main_height = popup_geometry()->height;
    const std::optional<std::pair<int, int>> gear = on_screen(page, "button[aria-label=\"Settings\"]");
    ASSERT_TRUE(gear) << popup_place();
    desktop.click(gear->first, gear->second, 1);
    check_view(page, settings_layout, ".settings-body", tag + "-settings");
    EXPECT_EQ(popup_geometry()->height, main_height) << popup_place();

    // Escape goes back to the main view and then hides the popup; the tray icon's click shows it again,
    // placed from the icon, and it fits as before.
    desktop.keys({"Escape"});
    ASSERT_TRUE(wait_until([&] { return layout(page, main_layout).is_object(); }, 20s));
    desktop.keys({"Escape"});
    ASSERT_TRUE(wait_until([&] { return !popup_shown(); }, 20s)) << popup_place();
    left_click_tray();
    ASSERT_TRUE(wait_until([&] { return popup_shown(); }, 20s)) << desktop.describe();
    desktop.x({"/usr/bin/xdotool", "mousemove", "2", "2"});
    expect_fitted(page);
    const nlohmann::json shown = layout(page, main_layout);
    ASSERT_TRUE(shown.is_object()) << shown.dump();
    for (const char* fact : {"switchOnScreen", "switchOnTop", "switchClearOfStatus", "footerWhole"}) {
      EXPECT_EQ(shown["facts"][fact], true) << fact << " shown from the tray: " << shown.dump();
    }
    desktop.screenshot(tag + "-from-the-tray.png");

    program->signal(SIGTERM);
    EXPECT_EQ(program->wait(patient(30s)), 0) << brindlemoor::testing::read_text(stderr_path(run));
  }
};

// Text at 100 %, then at 200 %: each a start of the program on the same desktop.
TEST_P(SmallScreen, ThePopupFitsWithItsSwitchOnScreenAndTheNetworksScrollToTheLast) {
  const Screen& screen = desktop.screen();
  const std::string size = std::to_string(screen.width) + "x" + std::to_string(screen.height);
  {
    SCOPED_TRACE("text at 100 %");
    look_at_the_popup(1, size + "-text-100");
  }
  if (HasFatalFailure()) return;
  desktop.set_text_dpi(192);
  SCOPED_TRACE("text at 200 %");
  look_at_the_popup(2, size + "-text-200");
}

INSTANTIATE_TEST_SUITE_P(Sizes, SmallScreen,
                         ::testing::Values(Screen{.width = 640, .height = 480},
                                           Screen{.width = 800, .height = 480},
                                           Screen{.width = 1024, .height = 600}, Screen{}),
                         [](const ::testing::TestParamInfo<Screen>& info) {
                           return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

}  // namespace
}  // namespace brindlemoor::shell::testing
