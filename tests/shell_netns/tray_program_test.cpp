// The tray program end to end: its window, tray, menu, page bridge, engine switch and exit.

#include "tray_program.h"

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

#include "app/settings.h"

namespace brindlemoor::shell::testing {
namespace {

// Resident memory in KiB of a process, 0 when it has gone.
long rss_kib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

struct EngineHelpers {
  long ui_kib = 0;
  long web_kib = 0;
  long network_kib = 0;
  int processes = 0;
};

// The program's own process and the web engine's helpers it started.
EngineHelpers engine_helpers(pid_t program) {
  EngineHelpers found{rss_kib(program)};
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // One line; a process that ends while it is read leaves it empty (a stream read that fails sets the
    // stream's state, where reading the buffer directly would throw).
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != program) continue;
    const std::string comm = text.substr(text.find('(') + 1, close - text.find('(') - 1);
    const bool web = comm.starts_with("WebKitWebProces"), network = comm.starts_with("WebKitNetworkPr");
    if (web) found.web_kib += rss_kib(std::stoi(name));
    if (network) found.network_kib += rss_kib(std::stoi(name));
    if (web || network) ++found.processes;
  }
  return found;
}

// Whether the process has a graphics driver loaded: a DRI module, or the compiler the software one brings.
bool graphics_driver_loaded(pid_t pid) {
  std::ifstream maps(fmt::format("/proc/{}/maps", pid));
  for (std::string line; std::getline(maps, line);) {
    if (line.find("_dri.so") != std::string::npos || line.find("/libLLVM") != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

std::string memory_line(pid_t program) {
  const EngineHelpers found = engine_helpers(program);
  return fmt::format("UI {} KiB, web {} KiB, network {} KiB", found.ui_kib, found.web_kib, found.network_kib);
}

TEST_F(TrayProgram, PopupTrayMenuBridgeAndExit) {
  auto program = start(1);
  ASSERT_TRUE(eventually(
      "the popup and the tray icon", [&] { return popup_shown() && desktop.tray_icon(); }, 60s,
      [&] { return desktop.describe(); }))
      << brindlemoor::testing::read_text(stderr_path(1));
  WebDriver page(topology.client(), inspector_port, driver_port);

  // Placed above the panel next to the tray icon (once the tray has put it somewhere), inside the work area
  // by the margin, as high as the page says.
  const int work_bottom = desktop.work_height();
  const std::optional<Geometry> icon = wait_for_tray_icon();
  ASSERT_TRUE(icon);
  const int next_to_icon =
      std::clamp(icon->x + icon->width / 2 - 180, margin, desktop.screen().width - 360 - margin);
  ASSERT_TRUE(eventually(
      "the popup next to the tray icon",
      [&] {
        const auto g = popup_geometry();
        return g && g->width == 360 && g->x == next_to_icon && g->y + g->height == work_bottom - margin;
      },
      20s, [&] { return popup_place() + ", icon at " + std::to_string(icon->x); }))
      << popup_place();
  // The first show's first picture already held the program's status, which came with the page: the page
  // had its status before the engine first painted any content, so "Loading…" was never on screen.
  nlohmann::json first_paint;
  ASSERT_TRUE(eventually(
      "the page's first paint and first status",
      [&] {
        first_paint = page.run(
            "const paint = performance.getEntriesByName('first-contentful-paint')[0];"
            "const status = performance.getEntriesByName('brindlemoor:first-status')[0];"
            "return [paint ? paint.startTime : null, status ? status.startTime : null];");
        return first_paint.contains("value") && first_paint["value"][0].is_number() &&
               first_paint["value"][1].is_number();
      },
      20s, [&] { return first_paint.dump(); }));
  EXPECT_LE(first_paint["value"][1].get<double>(), first_paint["value"][0].get<double>())
      << "the status came after the first paint: " << first_paint.dump();
  // Taken once the page has painted: placed, the window is still empty until then.
  desktop.screenshot("popup-at-start.png");
  // A start that the toolkit complains of (its criticals are faults of the program's use of it) is no clean
  // start, even when everything came.
  const std::string start_errors = brindlemoor::testing::read_text(stderr_path(1));
  EXPECT_EQ(start_errors.find("-CRITICAL"), std::string::npos) << start_errors;

  // The real bridge: a status, the refusal of a command outside the table, errors as text.
  nlohmann::json status = page.invoke("get_status");
  ASSERT_TRUE(status.contains("value")) << status.dump();
  EXPECT_EQ(status["value"]["version"], "1.2.0");
  EXPECT_EQ(status["value"]["platform"], "linux");
  EXPECT_EQ(page.invoke("plugin:window|set_size", {{"width", 10}})["error"],
            "Command plugin:window|set_size not allowed by ACL");
  EXPECT_EQ(page.invoke("set_link_weight", {{"id", "nope"}, {"weight", 3}})["error"], "no network nope");
  EXPECT_EQ(page.invoke("fit_popup")["error"],
            "invalid args `height` for command `fit_popup`: missing key `height`");

  // Only the program's own frames are heard: a frame of the page that is not at the program's address (an
  // empty frame here, which the page can script) reaches neither a message handler nor, through its
  // frame's bridge, any command.
  const nlohmann::json from_frame = page.run(
      "const f = document.createElement('iframe'); document.body.appendChild(f);"
      "const w = f.contentWindow; const direct = typeof (w.webkit && w.webkit.messageHandlers &&"
      " w.webkit.messageHandlers.brindlemoor);"
      "const answer = await new Promise((resolve) => {"
      "  w.document.addEventListener('brindlemoor-reply', (e) => resolve(JSON.parse(e.detail)));"
      "  w.document.dispatchEvent(new w.CustomEvent('brindlemoor-call',"
      "    { detail: JSON.stringify({ id: 1, cmd: 'get_status', args: {} }) }));"
      "  setTimeout(() => resolve('no answer'), " +
      std::to_string(patient(10s).count()) +
      "); });"
      "f.remove(); return [direct, answer];");
  ASSERT_TRUE(from_frame.contains("value")) << from_frame.dump();
  EXPECT_EQ(from_frame["value"][0], "undefined");
  EXPECT_EQ(from_frame["value"][1],
            (nlohmann::json{{"id", 1}, {"ok", false}, {"value", "Command get_status not allowed by ACL"}}));
  // Nor does a page's script that posts a call to the bridge's address itself, claiming the program's frame:
  // only the bridge's own world knows the key the program asks for.
  const nlohmann::json posted = page.run(
      "const r = await fetch('/__bridge__/call', { method: 'POST', body: JSON.stringify({ cmd: 'get_status',"
      " args: {}, frame: location.href }) }); return [r.status, await r.text()];");
  ASSERT_TRUE(posted.contains("value")) << posted.dump();
  EXPECT_EQ(posted["value"], (nlohmann::json{400, "not a call of the bridge"}));

  // The engine's own context menu never opens over the page: once the page has seen the right click, no menu
  // follows it.
  ASSERT_TRUE(page.run("window.__testMenus = 0; document.addEventListener('contextmenu', () => "
                       "window.__testMenus++);")
                  .contains("value"));
  const auto popup_at = popup_geometry();
  ASSERT_TRUE(popup_at);
  const int menus_before = desktop.open_menus();
  desktop.click(popup_at->x + 180, popup_at->y + 60, 3);
  ASSERT_TRUE(eventually(
      "the page to see the right click", [&] { return page.run("return window.__testMenus;")["value"] == 1; },
      10s));
  EXPECT_TRUE(throughout(
      "no menu over the page", [&] { return desktop.open_menus() <= menus_before; }, 3s,
      [&] { return desktop.describe(); }));

  // fit_popup resizes and moves the window; the page's content height comes back when it reports again,
  // which it may do at any moment while its status fills in, so the size is asked for again until it shows.
  ASSERT_TRUE(page.invoke("fit_popup", {{"height", 300}}).contains("value"));
  EXPECT_TRUE(eventually(
      "the popup 300 high above the panel",
      [&] {
        const auto g = popup_geometry();
        if (g && g->height != 300) (void)page.invoke("fit_popup", {{"height", 300}});
        return g && g->height == 300 && g->y == work_bottom - margin - 300;
      },
      10s, [&] { return popup_place(); }))
      << popup_place();

  // "status" events: about one a second while visible, none while hidden.
  ASSERT_TRUE(page.run("window.__testEvents = 0; await window.__BRINDLEMOOR__.listen('status', () => "
                       "window.__testEvents++);")
                  .contains("value"));
  const auto events = [&] { return page.run("return window.__testEvents;")["value"].get<int>(); };
  // Counted over three seconds at least, until two have come: a busy machine may hold ticks back and then
  // send the missed ones back to back, but never more than about one a second on the whole.
  const int before = events();
  const auto counting = std::chrono::steady_clock::now();
  const auto counted = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - counting);
  };
  int shown_count = 0;
  EXPECT_TRUE(eventually(
      "two status events in three seconds or more",
      [&] { return (shown_count = events() - before) >= 2 && counted() >= 3s; }, 6s,
      [&] { return std::to_string(shown_count) + " events"; }));
  const auto span = counted();
  EXPECT_LE(shown_count, span.count() / 1000 + 2) << "events in " << span.count() << " ms";
  const std::string shown_memory = memory_line(program->pid());

  // The page itself in the real window: its status line, the master switch and a link's weight.
  const nlohmann::json first_status = page.run(
      "const mark = performance.getEntriesByName('brindlemoor:first-status')[0];"
      "return mark ? mark.startTime : null;");
  EXPECT_TRUE(first_status["value"].is_number()) << first_status.dump();
  const auto query = [&](const std::string& selector, const std::string& then) {
    return TrayProgram::query(page, selector, then);
  };
  const std::string master = "[role=switch][aria-label=\"Brindlemoor\"]";
  EXPECT_TRUE(query(".status-text", "return e.textContent;")["value"].is_string());
  ASSERT_TRUE(query(master, "e.click();").contains("value"));
  ASSERT_TRUE(eventually(
      "the capture routes",
      [&] { return capture_routes() == "0.0.0.0/1 128.0.0.0/2 192.0.0.0/3 ::/1 8000::/1 "; }, 30s,
      [&] { return capture_routes(); }))
      << brindlemoor::testing::read_text(stderr_path(1));
  EXPECT_TRUE(eventually(
      "the switch to show on",
      [&] { return query(master, "return e.getAttribute('aria-checked');")["value"] == "true"; }, 10s));
  desktop.screenshot("page-engine-on.png");
  std::string link;
  ASSERT_TRUE(eventually(
      "a link in the status",
      [&] {
        const nlohmann::json links = page.invoke("get_status")["value"]["links"];
        if (!links.is_array() || links.empty()) return false;
        link = links[0]["name"].get<std::string>();
        return true;
      },
      20s));
  const auto weight = [&] {
    const nlohmann::json now = page.invoke("get_status");
    for (const auto& l : now["value"]["links"]) {
      if (l["name"] == link) return l["weight"].get<int>();
    }
    return 0;
  };
  // The routes go back before the turn-off is saved, so the saved "off" may come a moment after them.
  const auto saved_off = [&] {
    return eventually(
        "the saved turn-off", [&] { return !app::Settings::load(config() / "settings.json").on; }, 10s);
  };
  ASSERT_NE(weight(), 8);
  ASSERT_TRUE(query("button[aria-label=\"Settings\"]", "e.click();").contains("value"));
  const std::string slider = "input[aria-label=\"Share for " + link + "\"]";
  ASSERT_TRUE(
      eventually("the share slider", [&] { return query(slider, "return true;").contains("value"); }, 10s));
  ASSERT_TRUE(query(slider, "e.value = '8'; e.dispatchEvent(new Event('input', { bubbles: true }));")
                  .contains("value"));
  EXPECT_TRUE(eventually(
      "the weight 8", [&] { return weight() == 8; }, 10s, [&] { return std::to_string(weight()); }))
      << "the weight is committed after the slider";
  desktop.screenshot("page-weight.png");
  ASSERT_TRUE(query("button[aria-label=\"Back\"]", "e.click();").contains("value"));
  // Off again from the page once the switch takes input (it is disabled while a change is under way).
  ASSERT_TRUE(eventually(
      "the switch to take input",
      [&] {
        return query(master, "return e.getAttribute('aria-checked') === 'true' && !e.disabled;")["value"] ==
               true;
      },
      10s));
  ASSERT_TRUE(query(master, "e.click();").contains("value"));
  ASSERT_TRUE(eventually(
      "the capture routes to go", [&] { return capture_routes().empty(); }, 30s,
      [&] { return capture_routes(); }));
  EXPECT_TRUE(saved_off()) << "switched off from the page";

  // A left click on the tray icon hides the popup; the next shows it again next to the icon.
  left_click_tray();
  ASSERT_TRUE(
      eventually("the popup to hide", [&] { return !popup_shown(); }, 10s, [&] { return popup_place(); }));
  const int hidden_at = events();
  EXPECT_TRUE(throughout(
      "no status events while hidden", [&] { return events() == hidden_at; }, 2500ms,
      [&] { return std::to_string(events() - hidden_at) + " events"; }));
  const std::string hidden_memory = memory_line(program->pid());
  const auto clicked = std::chrono::steady_clock::now();
  left_click_tray();
  ASSERT_TRUE(
      eventually("the popup", [&] { return popup_shown(); }, 10s, [&] { return desktop.describe(); }, 5ms));
  const auto shown_after = std::chrono::steady_clock::now() - clicked;
  desktop.screenshot("popup-from-tray.png");
  std::cout << "[ figure ] tray click to popup visible: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(shown_after).count() << " ms\n"
            << "[ figure ] memory with the popup shown: " << shown_memory << "\n"
            << "[ figure ] memory with the popup hidden: " << hidden_memory << "\n"
            << "[ figure ] page start to first status: "
            << (first_status["value"].is_number() ? first_status["value"].get<double>() : -1.0) << " ms\n";

  // Alt+F4 hides; the program keeps running.
  const std::optional<std::string> shown = popup();
  ASSERT_TRUE(shown);
  // The window manager turns the key into the close request. Under heavy load it has been seen to drop the
  // key once in some forty runs with the popup active and the program idle, so the key is pressed again, as a
  // user would; a program that ignores the close request still fails every press.
  for (int press = 0; press < 3 && popup_shown(); ++press) {
    desktop.x({"/usr/bin/xdotool", "windowactivate", "--sync", *shown});
    desktop.keys({"alt+F4"});
    if (wait_for("the popup to hide", [&] { return !popup_shown(); }, 5s)) break;
  }
  ASSERT_FALSE(popup_shown());
  EXPECT_EQ(program->wait(500ms), std::nullopt);

  // A second start shows the popup and ends with 0.
  auto second = start(2, {}, false);
  EXPECT_EQ(second->wait(patient(30s)), 0) << brindlemoor::testing::read_text(stderr_path(2));
  EXPECT_TRUE(
      eventually("the popup", [&] { return popup_shown(); }, 10s, [&] { return desktop.describe(); }));
  EXPECT_EQ(brindlemoor::testing::read_text(stderr_path(2)), "");

  // The menu's toggle turns the engine on and off.
  choose_from_menu(2);
  ASSERT_TRUE(eventually(
      "the capture routes",
      [&] { return capture_routes() == "0.0.0.0/1 128.0.0.0/2 192.0.0.0/3 ::/1 8000::/1 "; }, 30s,
      [&] { return capture_routes(); }))
      << brindlemoor::testing::read_text(stderr_path(1));
  EXPECT_TRUE(eventually(
      "the status to say on", [&] { return page.invoke("get_status")["value"]["on"] == true; }, 10s));
  desktop.screenshot("engine-on.png");
  choose_from_menu(2);
  ASSERT_TRUE(eventually(
      "the capture routes to go", [&] { return capture_routes().empty(); }, 30s,
      [&] { return capture_routes(); }));
  EXPECT_TRUE(saved_off()) << "a user's turn-off is saved";

  // "Open Brindlemoor" shows a hidden popup.
  page.invoke("hide_popup");
  ASSERT_TRUE(
      eventually("the popup to hide", [&] { return !popup_shown(); }, 10s, [&] { return popup_place(); }));
  choose_from_menu(1);
  EXPECT_TRUE(
      eventually("the popup", [&] { return popup_shown(); }, 10s, [&] { return desktop.describe(); }));

  // On again, then "Quit": exit 0 with the engine off, usage saved and the saved "on" kept.
  choose_from_menu(2);
  ASSERT_TRUE(eventually(
      "the capture routes", [&] { return !capture_routes().empty(); }, 30s,
      [&] { return capture_routes(); }));
  choose_from_menu(3);
  EXPECT_EQ(program->wait(patient(30s)), 0) << brindlemoor::testing::read_text(stderr_path(1));
  EXPECT_EQ(capture_routes(), "");
  EXPECT_TRUE(std::filesystem::exists(config() / "usage.json"));
  EXPECT_TRUE(app::Settings::load(config() / "settings.json").on) << "quitting keeps the saved on";

  // A new instance starts at once, at sign-in stays hidden, and turns the engine on by itself. The pointer
  // is away from where its icon comes.
  desktop.x({"/usr/bin/xdotool", "mousemove", "700", "100"});
  auto again = start(3, {"--autostart"}, false);
  ASSERT_TRUE(eventually(
      "the tray icon", [&] { return desktop.tray_icon().has_value(); }, 60s,
      [&] { return desktop.describe(); }))
      << brindlemoor::testing::read_text(stderr_path(3));
  EXPECT_TRUE(eventually(
      "the capture routes", [&] { return !capture_routes().empty(); }, 30s, [&] { return capture_routes(); }))
      << "saved on: turned on at start";
  EXPECT_FALSE(popup_shown()) << "--autostart keeps the popup hidden";
  desktop.screenshot("autostart-tray-only.png");
  // Never shown, the program runs none of the web engine's processes. The pointer on its icon readies the
  // page for the click that may follow: the engine's processes start, and nothing shows.
  EXPECT_EQ(engine_helpers(again->pid()).processes, 0) << memory_line(again->pid());
  // Nor has it loaded a graphics driver, which it never draws with.
  EXPECT_FALSE(graphics_driver_loaded(again->pid()));
  const std::optional<Geometry> icon_now = wait_for_tray_icon();
  ASSERT_TRUE(icon_now);
  desktop.x({"/usr/bin/xdotool", "mousemove", std::to_string(icon_now->x + icon_now->width / 2),
             std::to_string(icon_now->y + icon_now->height / 2)});
  EXPECT_TRUE(eventually(
      "the web engine's processes", [&] { return engine_helpers(again->pid()).processes >= 2; }, 30s,
      [&] { return memory_line(again->pid()); }));
  EXPECT_FALSE(popup_shown()) << "the pointer on the icon shows nothing";
  // The page process is told its graphics device: the tray process did not load a driver to find it, which
  // it would then keep for the rest of its run.
  EXPECT_FALSE(graphics_driver_loaded(again->pid()));
  // The web engine's watch over the system's memory, a thread that would wake for the rest of the run even
  // after the page is let go of, is not started.
  EXPECT_EQ(std::ranges::count(thread_names(again->pid()), std::string("PressureMonitor")), 0);
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait(patient(30s)), 0) << brindlemoor::testing::read_text(stderr_path(3));
  EXPECT_EQ(capture_routes(), "");
}

// A slow desktop at sign-in: neither the window manager nor the panel answers while the popup is shown, the
// tray's grace runs out and gives the popup a taskbar entry (the popup is mapped anew for it), the panel
// takes the icon in and the entry goes again; only then does the window manager take the popup in. The
// popup comes on screen all the same.
TEST_F(TrayProgram, APopupShownWhileTheDesktopDoesNotAnswerComesOnceItDoes) {
  // The program's windows of that title, mapped or not, with how each asks to be shown.
  const auto windows = [&] {
    std::vector<std::pair<std::string, std::string>> found;
    std::istringstream ids(
        desktop.x({"/usr/bin/xdotool", "search", "--name", std::string("^") + popup_title + "$"}));
    for (std::string id; ids >> id;)
      found.emplace_back(id,
                         desktop.x({"/usr/bin/xprop", "-id", id, "_NET_WM_STATE", "_NET_WM_WINDOW_TYPE"}));
    return found;
  };
  const auto any_window = [&](std::string_view text) {
    return std::ranges::any_of(windows(),
                               [&](const auto& w) { return w.second.find(text) != std::string::npos; });
  };
  const auto seen = [&] {
    std::string text;
    for (const auto& [id, properties] : windows()) text += id + ": " + properties;
    return text + "windows on screen:\n" + desktop.describe();
  };

  std::optional<Desktop::Pause> window_manager(std::in_place, desktop.window_manager());
  std::optional<Desktop::Pause> panel(std::in_place, desktop.panel());
  auto program = start(1);
  ASSERT_TRUE(eventually(
      "the popup's taskbar entry",
      [&] {
        return brindlemoor::testing::read_text(stderr_path(1)).find("no tray shows the icon") !=
                   std::string::npos &&
               any_window("_NET_WM_WINDOW_TYPE_NORMAL");
      },
      60s, seen))
      << brindlemoor::testing::read_text(stderr_path(1));
  panel.reset();
  ASSERT_TRUE(eventually(
      "the tray icon, and the taskbar entry gone",
      [&] { return desktop.tray_icon() && !any_window("_NET_WM_WINDOW_TYPE_NORMAL"); }, 60s, seen));
  window_manager.reset();
  EXPECT_TRUE(eventually(
      "the popup on screen", [&] { return popup_shown(); }, 30s, seen))
      << brindlemoor::testing::read_text(stderr_path(1));
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(patient(30s)), 0);
}

}  // namespace
}  // namespace brindlemoor::shell::testing
