// The tray on today's panels, end to end: the real program on a session bus of the test's own, with a
// StatusNotifierWatcher and host of the test's (tests/shell_netns/sni_watcher) that comes and goes, and the
// XEmbed tray of tint2 for the rest; the popup placed next to the icon, and a taskbar entry while no tray
// holds the program.

#include <signal.h>

#include "tray_program.h"

namespace brindlemoor::shell::testing {
namespace {

// A session bus of the test's own on a socket in the scratch folder (a path, which every namespace reaches).
class SessionBus {
 public:
  explicit SessionBus(const std::filesystem::path& folder) : socket_(folder / "session-bus") {
    daemon_ = std::make_unique<Process>(std::vector<std::string>{
        "/usr/bin/dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf", "--nofork", "--nopidfile",
        "--nosyslog", "--address=unix:path=" + socket_.string(), "--print-address=1"});
    if (!daemon_->wait_for_output("\n", patient(20s)))
      throw std::runtime_error("dbus-daemon: " + daemon_->output());
  }

  std::string address() const { return "unix:path=" + socket_.string(); }

  // `gdbus call` on this bus; its output, or "error: ..." when the call failed.
  std::string call(const std::string& dest, const std::string& path, const std::string& method,
                   const std::vector<std::string>& args = {}) const {
    std::vector<std::string> argv{"/usr/bin/env",
                                  "DBUS_SESSION_BUS_ADDRESS=" + address(),
                                  "/usr/bin/gdbus",
                                  "call",
                                  "--session",
                                  "--dest",
                                  dest,
                                  "--object-path",
                                  path,
                                  "--method",
                                  method};
    if (!args.empty()) argv.push_back("--");
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = run_command(argv, patient(20s));
    return result.ok() ? result.output : "error: " + result.output;
  }

  std::unique_ptr<Process> watcher() const {
    auto watcher = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + address(), BM_SNI_WATCHER});
    if (!watcher->wait_for_output("watching\n", patient(20s)))
      throw std::runtime_error("watcher: " + watcher->output());
    return watcher;
  }

 private:
  std::filesystem::path socket_;
  std::unique_ptr<Process> daemon_;
};

// The mean brightness (0 to 1) of a window's area on screen: a window the page has not painted yet is black.
double brightness(const Desktop& desktop, const std::string& window) {
  const auto g = desktop.geometry(window);
  if (!g) return 0;
  const std::string crop = fmt::format("{}x{}+{}+{}", g->width, g->height, g->x, g->y);
  return std::atof(
      desktop.x({"/usr/bin/import", "-window", "root", "-crop", crop, "-format", "%[fx:mean]", "info:"})
          .c_str());
}

// Takes the screenshot once the popup shows the page. Each sample runs `import`, which takes seconds on a
// busy machine, so the limit leaves room for several of them after a slow first paint.
template <class Popup>
void screenshot_of_page(const Desktop& desktop, Popup popup, const std::string& name) {
  EXPECT_TRUE(eventually(
      "the popup to show the page",
      [&] {
        const auto window = popup();
        return window && brightness(desktop, *window) > 0.02;
      },
      60s))
      << "the popup shows no page";
  desktop.screenshot(name);
}

// Text that `after` is followed by in `text`, in that order.
bool in_order(const std::string& text, const std::vector<std::string>& parts) {
  std::size_t at = 0;
  for (const std::string& part : parts) {
    at = text.find(part, at);
    if (at == std::string::npos) return false;
    at += part.size();
  }
  return true;
}

class StatusNotifierTray : public TrayProgram {
 protected:
  StatusNotifierTray() : bus(scratch.path()) {
    extra_environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
  }

  // The name the item registers under: one per process (the program keeps the id of the process started).
  static std::string item_name(const Process& program) {
    return fmt::format("org.kde.StatusNotifierItem-{}-1", program.pid());
  }

  std::string item(const std::string& name, const std::string& method,
                   const std::vector<std::string>& args = {}) const {
    return bus.call(name, "/StatusNotifierItem", method, args);
  }
  std::string properties(const std::string& name) const {
    return item(name, "org.freedesktop.DBus.Properties.GetAll", {"org.kde.StatusNotifierItem"});
  }
  std::string layout(const std::string& name) const {
    return bus.call(name, "/MenuBar", "com.canonical.dbusmenu.GetLayout", {"0", "-1", "[]"});
  }
  // A visible popup hidden by Activate, the way a host's left click does it.
  void page_hidden_by_activation(const std::string& name) const {
    item(name, "org.kde.StatusNotifierItem.Activate", {"400", "790"});
    EXPECT_TRUE(
        eventually("the popup to hide", [&] { return !popup_shown(); }, 10s, [&] { return popup_place(); }));
  }
  void click_menu(const std::string& name, int id) const {
    bus.call(name, "/MenuBar", "com.canonical.dbusmenu.Event", {std::to_string(id), "clicked", "<0>", "0"});
  }

  SessionBus bus;
};

TEST_F(StatusNotifierTray, RegistersFollowsTheWatcherAndDrivesThePopupAndMenu) {
  // No watcher at start: the XEmbed icon in tint2's tray, as without a bus.
  auto program = start(1, {"--autostart"}, false);
  ASSERT_TRUE(eventually(
      "the XEmbed tray icon", [&] { return desktop.tray_icon().has_value(); }, 60s,
      [&] { return desktop.describe(); }))
      << brindlemoor::testing::read_text(stderr_path(1));

  // A panel that comes later takes the item, and the XEmbed icon goes.
  auto watcher = bus.watcher();
  const std::string name = item_name(*program);
  ASSERT_TRUE(watcher->wait_for_output("registered " + name + "\n", patient(20s))) << watcher->output();
  EXPECT_TRUE(eventually(
      "the XEmbed tray icon to go", [&] { return !desktop.tray_icon(); }, 10s,
      [&] { return desktop.describe(); }))
      << "one icon at a time";

  const std::string all = properties(name);
  for (const char* expected : {"'Id': <'brindlemoor'>", "'Title': <'Brindlemoor'>", "'Status': <'Active'>",
                               "'Category': <'ApplicationStatus'>", "'ItemIsMenu': <false>",
                               "'Menu': <objectpath '/MenuBar'>", "'IconPixmap': <[(32, 32, [byte 0x",
                               "'ToolTip': <('', @a(iiay) [], 'Brindlemoor \u2014 off', '')>"}) {
    EXPECT_NE(all.find(expected), std::string::npos) << expected << " in " << all;
  }
  // The picture by name too, in a theme folder of the process's own under the runtime folder.
  const std::string icons =
      fmt::format("{}/brindlemoor-tray-{}/icons", (scratch / "runtime").string(), program->pid());
  const auto icon_name = [&] {
    const std::string now = properties(name);
    const auto at = now.find("'IconName': <'");
    return at == std::string::npos ? std::string() : now.substr(at + 14, now.find('\'', at + 14) - at - 14);
  };
  const std::string off_icon = icon_name();
  EXPECT_TRUE(off_icon.starts_with("brindlemoor-tray-")) << off_icon;
  EXPECT_NE(all.find("'IconThemePath': <'" + icons + "'>"), std::string::npos) << icons;
  EXPECT_EQ(brindlemoor::testing::read_text(icons + "/hicolor/32x32/apps/" + off_icon + ".png").substr(1, 3),
            "PNG");
  EXPECT_TRUE(in_order(layout(name), {"'children-display': <'submenu'>", "'label': <'Open Brindlemoor'>",
                                      "'label': <'Turn on'>", "'type': <'separator'>", "'label': <'Quit'>"}))
      << layout(name);

  // Activate(x, y) is the left click: the popup opens centred on the point, above the bottom panel; the next
  // one hides it. The middle button does nothing.
  const int work_bottom = desktop.work_height();
  EXPECT_EQ(item(name, "org.kde.StatusNotifierItem.SecondaryActivate", {"400", "790"}), "()\n");
  EXPECT_EQ(item(name, "org.kde.StatusNotifierItem.Activate", {"400", "790"}), "()\n");
  ASSERT_TRUE(eventually(
      "the popup centred on the activation point above the panel",
      [&] {
        auto popup_id = popup();
        auto g = popup_id ? desktop.geometry(*popup_id) : std::nullopt;
        return g && g->x == 400 - 180 && g->y + g->height == work_bottom - margin;
      },
      20s, [&] { return popup_place(); }))
      << popup_details();
  screenshot_of_page(desktop, [&] { return popup(); }, "popup-from-sni-activation.png");
  item(name, "org.kde.StatusNotifierItem.Activate", {"400", "790"});
  EXPECT_TRUE(
      eventually("the popup to hide", [&] { return !popup_shown(); }, 10s, [&] { return popup_place(); }));

  // ContextMenu(x, y) opens the program's own menu, as the right button does; "Open Brindlemoor" works.
  const int menus = desktop.open_menus();
  item(name, "org.kde.StatusNotifierItem.ContextMenu", {"600", "700"});
  ASSERT_TRUE(eventually(
      "the context menu", [&] { return desktop.open_menus() > menus; }, 10s,
      [&] { return desktop.describe(); }))
      << "no menu";
  desktop.screenshot("sni-context-menu.png");
  desktop.keys({"Down", "Return"});
  EXPECT_TRUE(
      eventually("the popup", [&] { return popup_shown(); }, 10s, [&] { return desktop.describe(); }));
  EXPECT_TRUE(eventually(
      "the menu to close", [&] { return desktop.open_menus() == menus; }, 10s,
      [&] { return desktop.describe(); }));
  page_hidden_by_activation(name);

  // The menu's texts and the tooltip follow the engine.
  click_menu(name, 2);
  ASSERT_TRUE(eventually(
      "the capture routes", [&] { return !capture_routes().empty(); }, 30s, [&] { return capture_routes(); }))
      << brindlemoor::testing::read_text(stderr_path(1));
  EXPECT_TRUE(eventually(
      "the menu to offer \"Turn off\"",
      [&] { return layout(name).find("'label': <'Turn off'>") != std::string::npos; }, 10s,
      [&] { return layout(name); }));
  EXPECT_TRUE(eventually(
      "the tooltip to say on",
      [&] {
        const std::string now = properties(name);
        return now.find("'Brindlemoor \u2014 on, 1 network'") != std::string::npos ||
               now.find("'Brindlemoor \u2014 combining 2 networks'") != std::string::npos;
      },
      10s))
      << properties(name);
  const std::string on_icon = icon_name();
  EXPECT_TRUE(on_icon.starts_with("brindlemoor-tray-") && on_icon != off_icon)
      << "the on picture has a name of its own";
  click_menu(name, 2);
  ASSERT_TRUE(eventually(
      "the capture routes to go", [&] { return capture_routes().empty(); }, 30s,
      [&] { return capture_routes(); }));
  EXPECT_TRUE(eventually(
      "the menu to offer \"Turn on\"",
      [&] { return layout(name).find("'label': <'Turn on'>") != std::string::npos; }, 10s,
      [&] { return layout(name); }));
  EXPECT_TRUE(eventually(
      "the off picture", [&] { return icon_name() == off_icon; }, 10s, [&] { return icon_name(); }));

  // The panel restarts: the XEmbed icon stands in meanwhile, and the new watcher takes the item again.
  watcher->signal(SIGTERM);
  ASSERT_EQ(watcher->wait(patient(10s)), 0);
  EXPECT_TRUE(eventually(
      "the XEmbed tray icon", [&] { return desktop.tray_icon().has_value(); }, 20s,
      [&] { return desktop.describe(); }))
      << "fallback to XEmbed";
  watcher = bus.watcher();
  ASSERT_TRUE(watcher->wait_for_output("registered " + name + "\n", patient(20s))) << watcher->output();
  EXPECT_TRUE(eventually(
      "the XEmbed tray icon to go", [&] { return !desktop.tray_icon(); }, 10s,
      [&] { return desktop.describe(); }));

  // "Quit" from the panel's menu ends the program with 0.
  click_menu(name, 4);
  EXPECT_EQ(program->wait(patient(30s)), 0) << brindlemoor::testing::read_text(stderr_path(1));
  EXPECT_EQ(brindlemoor::testing::read_text(stderr_path(1)).find("no tray"), std::string::npos);

  // A start while the panel's watcher runs takes the item at once; the XEmbed icon stays away.
  program = start(2, {}, false);
  ASSERT_TRUE(eventually(
      "the popup", [&] { return popup_shown(); }, 60s, [&] { return desktop.describe(); }))
      << brindlemoor::testing::read_text(stderr_path(2));
  const std::string second = item_name(*program);
  EXPECT_TRUE(watcher->wait_for_output("registered " + second + "\n", patient(10s))) << watcher->output();
  EXPECT_FALSE(desktop.tray_icon()) << "the tray was chosen before the popup showed";
  click_menu(second, 4);
  EXPECT_EQ(program->wait(patient(30s)), 0) << brindlemoor::testing::read_text(stderr_path(2));
  EXPECT_FALSE(
      std::filesystem::exists(scratch / "runtime" / fmt::format("brindlemoor-tray-{}", program->pid())))
      << "the theme folder goes with the program";
}

// The panel items are fixed when the desktop starts, so these fixtures pass them to the base: a tray left of
// a taskbar, and a taskbar with no tray at all (as GNOME is for tray icons without its extension).
class LeftTray : public TrayProgram {
 protected:
  LeftTray() : TrayProgram("ST") {}
};

class NoTrayPanel : public TrayProgram {
 protected:
  NoTrayPanel() : TrayProgram("T"), bus(scratch.path()) {
    extra_environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
  }
  SessionBus bus;
};

TEST_F(LeftTray, APopupFromALeftHandTrayOpensAboveTheIcon) {
  auto program = start(1, {"--autostart"}, false);
  std::optional<Geometry> found;
  ASSERT_TRUE(eventually(
      "the tray icon", [&] { return (found = desktop.tray_icon()).has_value(); }, 60s,
      [&] { return desktop.describe(); }))
      << brindlemoor::testing::read_text(stderr_path(1));
  const Geometry icon = *found;
  ASSERT_LT(icon.x, desktop.screen().width / 2) << "the tray is on the left";
  left_click_tray();
  const int work_bottom = desktop.work_height();
  const int expected_x = std::max(margin, icon.x + icon.width / 2 - 180);
  ASSERT_TRUE(eventually(
      "the popup above the icon",
      [&] {
        auto popup_id = popup();
        auto g = popup_id ? desktop.geometry(*popup_id) : std::nullopt;
        return g && std::abs(g->x - expected_x) <= 1 && g->y + g->height == work_bottom - margin;
      },
      20s, [&] { return popup_place(); }))
      << popup_details();
  screenshot_of_page(desktop, [&] { return popup(); }, "popup-from-left-tray.png");
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(patient(30s)), 0);
}

TEST_F(NoTrayPanel, WithoutATrayThePopupHasATaskbarEntryUntilOneHoldsTheProgram) {
  auto program = start(1, {}, false);
  // The window as it was found: the program withdraws and maps it again when it gives it a taskbar entry, so
  // a second look may find nothing.
  std::optional<std::string> shown;
  ASSERT_TRUE(eventually(
      "the popup", [&] { return (shown = popup()).has_value(); }, 60s, [&] { return desktop.describe(); }))
      << brindlemoor::testing::read_text(stderr_path(1));
  const std::string window = *shown;
  const auto state = [&] {
    return desktop.x({"/usr/bin/xprop", "-id", window, "_NET_WM_STATE", "_NET_WM_WINDOW_TYPE"});
  };
  ASSERT_TRUE(eventually(
      "a taskbar entry for the popup",
      [&] {
        const std::string now = state();
        return now.find("SKIP_TASKBAR") == std::string::npos &&
               now.find("_NET_WM_WINDOW_TYPE_NORMAL") != std::string::npos;
      },
      20s))
      << state();
  EXPECT_TRUE(eventually(
      "the notice that no tray shows the icon",
      [&] {
        return brindlemoor::testing::read_text(stderr_path(1)).find("no tray shows the icon") !=
               std::string::npos;
      },
      10s));
  screenshot_of_page(desktop, [&] { return popup(); }, "popup-without-a-tray.png");

  // A panel with a StatusNotifierItem host comes: the entry goes again; the notice was written once.
  auto watcher = bus.watcher();
  ASSERT_TRUE(watcher->wait_for_output("registered ", patient(20s))) << watcher->output();
  EXPECT_TRUE(eventually(
      "the taskbar entry to go", [&] { return state().find("SKIP_TASKBAR") != std::string::npos; }, 10s))
      << state();
  const std::string err = brindlemoor::testing::read_text(stderr_path(1));
  EXPECT_EQ(err.find("no tray"), err.rfind("no tray")) << err;
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(patient(30s)), 0);
}

}  // namespace
}  // namespace brindlemoor::shell::testing
