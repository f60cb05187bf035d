#pragma once
// The tray program end to end: the real binary on a virtual X server with openbox and a tint2 tray, its
// engine in the test's own network namespace with private /run and /etc, driven by clicks and keys (xdotool)
// and through WebDriver in its own window. Screenshots go to the build folder's "screenshots".

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "desktop.h"
#include "support/netns.h"
#include "support/program_start.h"
#include "support/servers.h"
#include "support/temp_folder.h"
#include "webdriver.h"

namespace brindlemoor::shell::testing {

using brindlemoor::testing::Server;
using brindlemoor::testing::ServerHost;
using brindlemoor::testing::Topology;
using brindlemoor::testing::TopologyOptions;

inline constexpr int inspector_port = 9222;
inline constexpr int driver_port = 4444;
inline constexpr int margin = 12;
inline constexpr const char* popup_title = "Brindlemoor";

class TrayProgram : public ::testing::Test {
 protected:
  // `uplinks` networks, each up with IPv4 and IPv6, on a desktop of `screen`.
  explicit TrayProgram(const std::string& panel_items = "S", const Screen& screen = {}, int uplinks = 2)
      : topology(TopologyOptions{"shl", uplinks, true}),
        servers(topology.world()),
        desktop(scratch.path(), panel_items, screen) {
    for (std::string_view probe : {brindlemoor::testing::probe4_a, brindlemoor::testing::probe4_b,
                                   brindlemoor::testing::probe6_a, brindlemoor::testing::probe6_b}) {
      servers.tcp_sink(probe, 443);
    }
    brindlemoor::testing::make_program_folders(scratch.path());
    for (int k = 1; k <= uplinks; ++k) {
      if (!topology.wait_for_operstate(k, {"up"}))
        throw std::runtime_error(fmt::format("uplink {} is not up", k));
    }
  }

  // A failure's report, so that it can be understood without running the test again: what was on screen
  // when it failed (a screenshot beside the ones taken on the way, and the list of windows) and what each
  // start of the program wrote to its standard error.
  void TearDown() override {
    if (!HasFailure()) return;
    std::cout << "[ failure ] windows on screen at the first failure:\n" << witness.windows().value_or("");
    for (int run = 1; run <= 9; ++run) {
      if (!std::filesystem::exists(stderr_path(run))) continue;
      std::cout << "[ failure ] standard error of start " << run << ":\n"
                << brindlemoor::testing::read_text(stderr_path(run)) << "\n";
    }
    std::cout << "[ failure ] screenshots: " << desktop.pictures().string() << "\n";
  }

  std::filesystem::path config() const {
    return scratch / "home" / ".config" / "com.ostranderfields.brindlemoor";
  }
  std::filesystem::path stderr_path(int run) const { return scratch / ("stderr-" + std::to_string(run)); }

  std::unique_ptr<Process> start(int run, std::vector<std::string> args = {}, bool automation = true) const {
    return start_file(run, automation ? BM_AUTOMATION_PROGRAM : BM_PROGRAM, std::move(args));
  }

  // Starts the program file `program` (its standard error into stderr_path(run)).
  std::unique_ptr<Process> start_file(int run, const std::string& program,
                                      std::vector<std::string> args = {}) const {
    std::vector<std::string> command{program};
    command.insert(command.end(), args.begin(), args.end());
    const auto argv = brindlemoor::testing::program_argv(
        {BM_NETNS_RUN, topology.client().name(), scratch.path(), stderr_path(run)}, environment(), command);
    return std::make_unique<Process>(argv);
  }

  std::vector<std::string> environment() const {
    std::vector<std::string> all{"DISPLAY=" + desktop.display(),
                                 "WEBKIT_INSPECTOR_SERVER=127.0.0.1:" + std::to_string(inspector_port)};
    if (!accessible) all.emplace_back("NO_AT_BRIDGE=1");
    all.insert(all.end(), extra_environment.begin(), extra_environment.end());
    return all;
  }

  // The popup (the tray icon and its tooltip carry the same title, so the size tells them apart).
  std::optional<std::string> popup() const {
    for (const std::string& id : desktop.visible_windows(popup_title)) {
      if (auto g = desktop.geometry(id); g && g->width >= 300 && g->height >= 100) return id;
    }
    return std::nullopt;
  }
  bool popup_shown() const { return popup().has_value(); }
  // Where the popup is; nullopt while it is not on screen.
  std::optional<Geometry> popup_geometry() const {
    const std::optional<std::string> id = popup();
    return id ? desktop.geometry(*id) : std::nullopt;
  }
  // The same for a failure's message.
  std::string popup_place() const {
    const std::optional<Geometry> g = popup_geometry();
    return g ? fmt::format("popup {}x{}+{}+{}", g->width, g->height, g->x, g->y) : "no popup on screen";
  }
  // The popup's window as xdotool reports it, for a failure's message.
  std::string popup_details() const {
    const std::optional<std::string> id = popup();
    return id ? desktop.x({"/usr/bin/xdotool", "getwindowgeometry", *id}) : "no popup";
  }

  // The tray icon, once it is on screen; a failure when it does not come.
  std::optional<Geometry> wait_for_tray_icon() const {
    std::optional<Geometry> icon;
    EXPECT_TRUE(eventually(
        "the tray icon", [&] { return (icon = desktop.tray_icon()).has_value(); }, 10s,
        [&] { return desktop.describe(); }))
        << "no tray icon";
    return icon;
  }

  std::string capture_routes() const {
    std::string found;
    for (const char* family : {"-4", "-6"})
      found += topology.client().exec({"ip", family, "route", "show"}).output;
    std::string routes;
    for (const char* prefix : {"0.0.0.0/1", "128.0.0.0/2", "192.0.0.0/3", "::/1", "8000::/1"}) {
      if (found.find(prefix) != std::string::npos) routes += std::string(prefix) + " ";
    }
    return routes;
  }

  // Opens the tray's menu with the right button and picks the item `downs` steps down; returns once the menu
  // has closed.
  void choose_from_menu(int downs) {
    // A click while a menu is open would only close that one.
    ASSERT_TRUE(eventually(
        "no menu open", [&] { return desktop.open_menus() == 0; }, 10s, [&] { return desktop.describe(); }))
        << "a menu is open already";
    const std::optional<Geometry> icon = wait_for_tray_icon();
    ASSERT_TRUE(icon);
    desktop.click(icon->x + icon->width / 2, icon->y + icon->height / 2, 3);
    // The menu has the keyboard before it is on screen.
    ASSERT_TRUE(eventually(
        "the tray menu to open", [&] { return desktop.open_menus() == 1; }, 10s,
        [&] { return desktop.describe(); }))
        << "the menu did not open";
    desktop.screenshot("tray-menu.png");
    std::vector<std::string> keys(static_cast<std::size_t>(downs), "Down");
    keys.push_back("Return");
    desktop.keys(keys);
    ASSERT_TRUE(eventually(
        "the tray menu to close", [&] { return desktop.open_menus() == 0; }, 10s,
        [&] { return desktop.describe(); }))
        << "the menu stayed open";
  }

  // Runs `then` in the page with `e` the first element that `selector` matches; an error when there is none.
  static nlohmann::json query(WebDriver& page, const std::string& selector, const std::string& then) {
    return page.run("const e = document.querySelector(" + nlohmann::json(selector).dump() +
                    "); if (!e) throw 'no ' + " + nlohmann::json(selector).dump() + "; " + then);
  }

  // Where the middle of the first element that `selector` matches is on screen; nullopt while it or the popup
  // is not there. The web engine draws the page larger by the text size: the window's width over the page's.
  std::optional<std::pair<int, int>> on_screen(WebDriver& page, const std::string& selector) const {
    const nlohmann::json box = query(page, selector,
                                     "const r = e.getBoundingClientRect(); "
                                     "return [r.x + r.width / 2, r.y + r.height / 2, innerWidth];");
    const std::optional<Geometry> g = popup_geometry();
    if (!box.contains("value") || !g) return std::nullopt;
    const double zoom = g->width / box["value"][2].get<double>();
    return std::pair{g->x + static_cast<int>(box["value"][0].get<double>() * zoom),
                     g->y + static_cast<int>(box["value"][1].get<double>() * zoom)};
  }

  void left_click_tray() const {
    const std::optional<Geometry> icon = wait_for_tray_icon();
    if (icon) desktop.click(icon->x + icon->width / 2, icon->y + icon->height / 2, 1);
  }

  // Added to the program's environment by the tests that need more (a session bus).
  std::vector<std::string> extra_environment;
  // The program offers its accessibility tree (to a bus that the test adds to the environment).
  bool accessible = false;
  Topology topology;
  ServerHost servers;
  brindlemoor::testing::TempFolder scratch;
  Desktop desktop;
  FailureWitness witness{desktop, popup_title};
};

}  // namespace brindlemoor::shell::testing
