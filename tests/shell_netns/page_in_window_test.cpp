// The page in the program's own window as people meet it: a screen reader reaches every text it shows (an
// AT-SPI dump of the real WebKitGTK window), its colours rest on the popup's base colour, it opens next to
// the tray icon wherever the panel puts the tray, it fits a screen that is too short for it with its switch
// on screen, the switch stays under the pointer when turning on changes the page's height, and the page
// follows the desktop's text size when it changes while the popup is up.

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>

#include "tray_program.h"

namespace brindlemoor::shell::testing {
namespace {

// `done` comes to hold within `bound`, stretched by how busy the machine is.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  return static_cast<bool>(eventually("the page in its window to show what the test waits for", done, bound));
}

// An accessibility bus of the test's own (a path in the scratch folder, which every namespace reaches) with
// the registry that screen readers ask for the applications.
class AccessibilityBus {
 public:
  AccessibilityBus(const std::filesystem::path& folder, const std::string& display)
      : socket_(folder / "a11y-bus"), display_(display) {
    daemon_ = std::make_unique<Process>(std::vector<std::string>{
        "/usr/bin/dbus-daemon", "--config-file=/usr/share/defaults/at-spi2/accessibility.conf", "--nofork",
        "--nopidfile", "--nosyslog", "--address=unix:path=" + socket_.string(), "--print-address=1"});
    if (!daemon_->wait_for_output("\n", 20s)) throw std::runtime_error("dbus-daemon: " + daemon_->output());
    registry_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/env", "AT_SPI_BUS_ADDRESS=" + address(), "DISPLAY=" + display_,
                                 "/usr/libexec/at-spi2-registryd"});
    if (!registry_->wait_for_output("is running", 20s))
      throw std::runtime_error("at-spi2-registryd: " + registry_->output());
  }

  std::string address() const { return "unix:path=" + socket_.string(); }

  // Every name and text in the tree of the applications on the bus, as a screen reader reaches them.
  std::vector<std::string> texts() const {
    const auto result = run_command({"/usr/bin/env", "AT_SPI_BUS_ADDRESS=" + address(), "DISPLAY=" + display_,
                                     "/usr/bin/python3", BM_ATSPI_TEXTS},
                                    60s);
    const std::size_t line = result.output.rfind("\ntexts: ");
    if (!result.ok() || line == std::string::npos) return {"no dump: " + result.output};
    const std::string json = result.output.substr(line + 8);
    return nlohmann::json::parse(json.substr(0, json.find('\n')), nullptr, false)
        .get<std::vector<std::string>>();
  }

 private:
  std::filesystem::path socket_;
  std::string display_;
  std::unique_ptr<Process> daemon_;
  std::unique_ptr<Process> registry_;
};

std::string squeeze(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The texts on screen that a screen reader should reach: every text node that is drawn, and the texts kept
// for screen readers only, but not the pieces that those stand for (hidden from them on purpose).
constexpr const char* shown_texts = R"JS(
const texts = [];
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
for (let n = walker.nextNode(); n; n = walker.nextNode()) {
  const text = n.textContent.trim();
  const e = n.parentElement;
  if (!text || !e || e.closest('[aria-hidden="true"]')) continue;
  const range = document.createRange();
  range.selectNodeContents(n);
  const box = range.getBoundingClientRect();
  if (box.width === 0 && box.height === 0 && !e.closest(".assistive")) continue;
  texts.push(text);
}
return texts;)JS";

class PageInWindow : public TrayProgram {
 protected:
  // The tray left of a taskbar: the tray icon sits at the left end of the panel.
  PageInWindow() : TrayProgram("ST"), bus(scratch.path(), desktop.display()) {
    accessible = true;
    extra_environment.push_back("AT_SPI_BUS_ADDRESS=" + bus.address());
  }

  // The page's texts that the accessibility tree does not hold.
  std::vector<std::string> unheard(WebDriver& page) const {
    const nlohmann::json shown = page.run(shown_texts);
    if (!shown.contains("value")) return {"the page's texts: " + shown.dump()};
    std::vector<std::string> tree;
    for (const std::string& t : bus.texts()) tree.push_back(squeeze(t));
    std::vector<std::string> missing;
    for (const auto& text : shown["value"]) {
      const std::string want = squeeze(text.get<std::string>());
      const bool heard =
          std::ranges::any_of(tree, [&](const std::string& t) { return t.find(want) != std::string::npos; });
      if (!heard) missing.push_back(want);
    }
    return missing;
  }

  AccessibilityBus bus;
};

// The colour of one pixel on screen, as "srgb(r,g,b)".
std::string pixel(const Desktop& desktop, int x, int y) {
  return squeeze(desktop.x({"/usr/bin/import", "-window", "root", "-crop", fmt::format("1x1+{}+{}", x, y),
                            "-format", "%[pixel:p{0,0}]", "info:"}));
}

TEST_F(PageInWindow, HeardWholeOnItsBaseColourNextToTheIconAndStillUnderThePointer) {
  auto program = start(1);
  ASSERT_TRUE(wait_until([&] { return popup_shown() && desktop.tray_icon(); }, 60s))
      << brindlemoor::testing::read_text(stderr_path(1));
  const std::optional<Geometry> icon = wait_for_tray_icon();
  ASSERT_TRUE(icon);
  ASSERT_LT(icon->x, 100) << "the panel puts the tray at its left end";

  // Shown at start before any click, the popup moves next to the icon once the tray has put it there.
  const int work_bottom = desktop.work_height();
  EXPECT_TRUE(wait_until(
      [&] {
        const auto g = popup_geometry();
        return g && g->x == margin && g->y + g->height == work_bottom - margin;
      },
      20s))
      << popup_place() << ", icon at " << icon->x;
  WebDriver page(topology.client(), inspector_port, driver_port);
  const auto query = [&](const std::string& selector, const std::string& then) {
    return TrayProgram::query(page, selector, then);
  };
  ASSERT_TRUE(wait_until([&] { return query(".footer", "return true;").contains("value"); }, 20s));

  // The page's translucent colours rest on its base colour, whatever lies behind the window (a corner of the
  // header, once the page is painted).
  const std::optional<Geometry> at = popup_geometry();
  ASSERT_TRUE(at);
  // #2b2b2b, give or take the engine's rounding of its translucent layers (a transparent window: 39).
  std::string corner;
  const auto base = [&] {
    corner = pixel(desktop, at->x + 3, at->y + 3);
    int r = 0, g = 0, b = 0;
    return std::sscanf(corner.c_str(), "srgb(%d,%d,%d)", &r, &g, &b) == 3 && r == g && g == b && r >= 42 &&
           r <= 44;
  };
  EXPECT_TRUE(wait_until(base, 30s)) << corner;
  desktop.screenshot("popup-at-start.png");

  // Off: every text the page shows is in the accessibility tree.
  std::vector<std::string> missing;
  EXPECT_TRUE(wait_until([&] { return (missing = unheard(page)).empty(); }, 30s))
      << "not heard: " << nlohmann::json(missing).dump();

  // The switch turned on with the pointer on it stays under the pointer, though the page's height changes.
  const std::string master = "[role=switch][aria-label=\"Brindlemoor\"]";
  const auto switch_on_screen = [&] { return on_screen(page, master); };
  const std::optional<std::pair<int, int>> before = switch_on_screen();
  ASSERT_TRUE(before);
  const int off_height = popup_geometry()->height;
  desktop.click(before->first, before->second, 1);
  ASSERT_TRUE(
      wait_until([&] { return capture_routes() == "0.0.0.0/1 128.0.0.0/2 192.0.0.0/3 ::/1 8000::/1 "; }, 30s))
      << brindlemoor::testing::read_text(stderr_path(1));
  ASSERT_TRUE(wait_until([&] { return query(".throughput", "return true;").contains("value"); }, 20s));
  // The page keeps the height it had while the pointer is on it, and so does the window.
  EXPECT_TRUE(wait_until(
      [&] { return query(".popup", "return e.style.height;")["value"] == fmt::format("{}px", off_height); },
      10s));
  EXPECT_EQ(popup_geometry()->height, off_height) << popup_place();
  EXPECT_EQ(switch_on_screen(), before) << popup_place();
  desktop.screenshot("turned-on-under-the-pointer.png");

  // On: the ring, its legend and the rates are heard too.
  EXPECT_TRUE(wait_until([&] { return (missing = unheard(page)).empty(); }, 30s))
      << "not heard: " << nlohmann::json(missing).dump();

  // Once the pointer leaves, the popup takes the page's height again, next to the panel.
  desktop.x({"/usr/bin/xdotool", "mousemove", "700", "100"});
  EXPECT_TRUE(wait_until(
      [&] {
        const auto g = popup_geometry();
        const nlohmann::json wanted = query(
            ".popup", "return e.style.height === '' ? Math.ceil(e.getBoundingClientRect().height) : 0;");
        return g && wanted.contains("value") && g->height == wanted["value"].get<int>() &&
               g->y + g->height == work_bottom - margin;
      },
      20s))
      << popup_place() << " (was " << off_height << " high)";
  desktop.screenshot("fitted-after-the-pointer-left.png");
}

// The desktop's text size doubled while the popup is up, by the session's settings manager: the page is drawn
// twice as large at once, and the popup grows to hold it as it does for a program started at that size.
TEST_F(PageInWindow, FollowsTheDesktopsTextSizeWhileShown) {
  Process settings(
      {"/usr/bin/env", "DISPLAY=" + desktop.display(), BM_XSETTINGS_MANAGER, "--dpi", "96", "192"});
  ASSERT_TRUE(settings.wait_for_output("ready", patient(20s))) << settings.output();
  auto program = start(1);
  ASSERT_TRUE(wait_until([&] { return popup_shown() && desktop.tray_icon(); }, 60s))
      << brindlemoor::testing::read_text(stderr_path(1));
  WebDriver page(topology.client(), inspector_port, driver_port);
  ASSERT_TRUE(wait_until([&] { return query(page, ".footer", "return true;").contains("value"); }, 20s));
  const auto popup_width_is = [&](int width) {
    const std::optional<Geometry> g = popup_geometry();
    return g && g->width == width;
  };
  EXPECT_TRUE(wait_until([&] { return popup_width_is(360); }, 20s)) << popup_place();

  settings.signal(SIGUSR1);
  ASSERT_TRUE(settings.wait_for_output("changed", patient(20s))) << settings.output();
  EXPECT_TRUE(wait_until([&] { return popup_width_is(720); }, 20s)) << popup_place();
  const nlohmann::json width = page.run("return window.innerWidth;");
  EXPECT_EQ(width.value("value", nlohmann::json()), 360) << width.dump();
  desktop.screenshot("text-size-changed.png");
}

// Text at twice its size (Xft.dpi 192): the page is taller than the screen.
class LargeText : public TrayProgram {
 protected:
  LargeText() : TrayProgram("S", Screen{.dpi = 192}) {}
};

TEST_F(LargeText, ThePopupFitsTheScreenWithItsSwitchOnScreenAndTheRestScrolls) {
  auto program = start(1);
  ASSERT_TRUE(wait_until([&] { return popup_shown() && desktop.tray_icon(); }, 60s))
      << brindlemoor::testing::read_text(stderr_path(1));
  WebDriver page(topology.client(), inspector_port, driver_port);
  const auto query = [&](const std::string& selector, const std::string& then) {
    return TrayProgram::query(page, selector, then);
  };
  ASSERT_TRUE(wait_until([&] { return query(".footer", "return true;").contains("value"); }, 20s));

  // The web engine draws the whole page twice as large: the popup is twice as wide, and the page asks for
  // more than the work area, so the window gets the work area less its margins.
  const int work_height = desktop.work_height();
  EXPECT_TRUE(wait_until(
      [&] {
        const auto g = popup_geometry();
        return g && g->width == 720 && g->y == margin && g->height == work_height - 2 * margin;
      },
      20s))
      << popup_place();
  desktop.screenshot("large-text.png");

  // In the window: the switch beside the status line, the footer whole, the middle scrolling.
  const nlohmann::json layout = page.run(R"JS(
    const box = (s) => document.querySelector(s).getBoundingClientRect();
    const master = box('[role=switch][aria-label="Brindlemoor"]');
    const status = box('.status-line');
    const footer = box('.footer');
    const body = document.querySelector('.main-body');
    return {
      switchOnScreen: master.top >= 0,
      switchClearOfStatus: master.left >= status.right || master.bottom <= status.top || master.top >= status.bottom,
      footerWhole: footer.bottom <= window.innerHeight + 0.5 && footer.right <= window.innerWidth + 0.5,
      fullWidth: window.innerWidth === 360,
      scrolls: body.scrollHeight > body.clientHeight,
    };)JS");
  ASSERT_TRUE(layout.contains("value")) << layout.dump();
  for (const char* key : {"switchOnScreen", "switchClearOfStatus", "footerWhole", "fullWidth", "scrolls"}) {
    EXPECT_EQ(layout["value"][key], true) << key << " in " << layout.dump();
  }

  // The settings keep the window's height; their body fills it under the header and scrolls to the last
  // control.
  const int main_height = popup_geometry()->height;
  ASSERT_TRUE(query("button[aria-label=\"Settings\"]", "e.click();").contains("value"));
  ASSERT_TRUE(wait_until([&] { return query(".settings-body", "return true;").contains("value"); }, 20s));
  const nlohmann::json settings = page.run(R"JS(
    const header = document.querySelector('.header.sub').getBoundingClientRect();
    const body = document.querySelector('.settings-body');
    const box = body.getBoundingClientRect();
    body.scrollTop = body.scrollHeight;
    const controls = body.querySelectorAll('button, [role=switch]');
    const last = controls[controls.length - 1].getBoundingClientRect();
    return {
      underHeader: box.top >= header.bottom && box.top - header.bottom <= 2,
      toTheBottom: Math.abs(box.bottom - window.innerHeight) <= 0.5,
      scrolls: body.scrollHeight > body.clientHeight,
      lastInSight: last.top >= box.top && last.bottom <= box.bottom,
    };)JS");
  ASSERT_TRUE(settings.contains("value")) << settings.dump();
  for (const char* key : {"underHeader", "toTheBottom", "scrolls", "lastInSight"}) {
    EXPECT_EQ(settings["value"][key], true) << key << " in " << settings.dump();
  }
  EXPECT_EQ(popup_geometry()->height, main_height) << popup_place();
  desktop.screenshot("large-text-settings.png");

  // The connections: the header whole, the rest of the window for the list or its empty text.
  ASSERT_TRUE(query("button[aria-label=\"Back\"]", "e.click();").contains("value"));
  ASSERT_TRUE(query("button[aria-label=\"Connections\"]", "e.click();").contains("value"));
  ASSERT_TRUE(wait_until(
      [&] { return query(".empty", "return e.textContent.startsWith('Turn on');").value("value", false); },
      20s));
  const nlohmann::json connections = query(
      ".header.sub", "const r = e.getBoundingClientRect(); return r.top >= 0 && r.bottom <= innerHeight;");
  EXPECT_EQ(connections["value"], true) << connections.dump();
  desktop.screenshot("large-text-connections.png");
}

}  // namespace
}  // namespace brindlemoor::shell::testing
