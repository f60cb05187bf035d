#pragma once
// A desktop of the test's own: Xvfb on a free display (it picks the number itself), openbox as the window
// manager and tint2 as the panel with a tray at the bottom, and the X tools that look at it and click on it.
// Everything is ended when the object goes.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.h"
#include "support/temp_folder.h"

namespace brindlemoor::shell::testing {

using brindlemoor::testing::Process;
using brindlemoor::testing::run_command;
using namespace std::chrono_literals;

// Polls `done` until it holds or `timeout` passes (the X server and the program announce nothing to us).
template <class Pred>
bool wait_until(Pred done, std::chrono::milliseconds timeout = 20s, std::chrono::milliseconds step = 20ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

class Desktop {
 public:
  static constexpr int screen_width = 1280;
  static constexpr int screen_height = 800;
  static constexpr int panel_height = 32;

  // `panel_items` as tint2 takes them: "S" a tray alone, "ST" a tray left of a taskbar, "T" no tray at all.
  explicit Desktop(const std::filesystem::path& scratch, const std::string& panel_items = "S")
      : scratch_(scratch) {
    xvfb_ = std::make_unique<Process>(std::vector<std::string>{
        "/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0",
        std::to_string(screen_width) + "x" + std::to_string(screen_height) + "x24", "-nolisten", "tcp"});
    // Xvfb writes the display it took as a line of digits; complaints about displays that are taken (on
    // standard error, which shares the pipe) may come first.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::optional<std::string> number;
    while (!(number = display_number(xvfb_->output())) && std::chrono::steady_clock::now() < deadline) {
      (void)xvfb_->wait_for_output("\n\n\n", 100ms);  // reads whatever comes meanwhile
    }
    if (!number) throw std::runtime_error("Xvfb did not start: " + xvfb_->output());
    display_ = ":" + *number;
    // A real desktop has a primary monitor; its work area then leaves the panel out.
    x({"/usr/bin/xrandr", "--output", "screen", "--primary"});
    const std::filesystem::path rc = scratch / "tint2rc";
    std::ofstream(rc) << "panel_items = " << panel_items
                      << "\npanel_position = bottom right horizontal\npanel_size = 100% " << panel_height
                      << "\nstrut_policy = follow_size\nsystray_padding = 4 4 4\nsystray_icon_size = 24\n"
                         "rounded = 0\nbackground_color = #2b3036 100\npanel_background_id = 1\n";
    openbox_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/env", "DISPLAY=" + display_, "/usr/bin/openbox", "--sm-disable"});
    if (!wait_until([&] {
          return x({"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") !=
                 std::string::npos;
        })) {
      throw std::runtime_error("openbox did not start");
    }
    tint2_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/env", "DISPLAY=" + display_, "/usr/bin/tint2", "-c", rc.string()});
    if (!wait_until([&] {
          return x({"/usr/bin/xprop", "-root", "_NET_WORKAREA"})
                     .find(std::to_string(screen_height - panel_height)) != std::string::npos;
        })) {
      throw std::runtime_error("the panel did not reserve its space");
    }
  }

  const std::string& display() const { return display_; }

  // The first whole line of `output` that is only digits.
  static std::optional<std::string> display_number(std::string_view output) {
    for (std::size_t end; (end = output.find('\n')) != std::string_view::npos;
         output.remove_prefix(end + 1)) {
      const std::string_view line = output.substr(0, end);
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string_view::npos)
        return std::string(line);
    }
    return std::nullopt;
  }

  // Runs an X tool against this display; its output.
  std::string x(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"/usr/bin/env", "DISPLAY=" + display_});
    return run_command(argv, 20s).output;
  }

  // Visible windows with exactly this title.
  std::vector<std::string> visible_windows(const std::string& title) const {
    std::istringstream ids(x({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}));
    std::vector<std::string> found;
    for (std::string id; ids >> id;) found.push_back(id);
    return found;
  }

  std::optional<Geometry> geometry(const std::string& window) const {
    const std::string text = x({"/usr/bin/xdotool", "getwindowgeometry", "--shell", window});
    Geometry g;
    bool any = false;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq);
      const int value = std::atoi(line.c_str() + eq + 1);
      if (key == "X") g.x = value, any = true;
      if (key == "Y") g.y = value;
      if (key == "WIDTH") g.width = value;
      if (key == "HEIGHT") g.height = value;
    }
    if (!any) return std::nullopt;
    return g;
  }

  // The tray icon of the program (a small window of its class inside the panel).
  std::optional<Geometry> tray_icon() const {
    std::istringstream ids(x({"/usr/bin/xdotool", "search", "--onlyvisible", "--classname", "brindlemoor"}));
    for (std::string id; ids >> id;) {
      if (auto g = geometry(id);
          g && g->width <= 48 && g->height <= 48 && g->y >= screen_height - panel_height)
        return g;
    }
    return std::nullopt;
  }

  // Override-redirect windows on screen that are tall enough to be a menu (tooltips are not).
  int open_menus() const {
    int menus = 0;
    std::istringstream lines(x({"/usr/bin/xwininfo", "-root", "-children"}));
    for (std::string line; std::getline(lines, line);) {
      const auto start = line.find("0x");
      if (start == std::string::npos || line.find("children") != std::string::npos) continue;
      const std::string id = line.substr(start, line.find(' ', start) - start);
      const std::string info = x({"/usr/bin/xwininfo", "-id", id});
      if (info.find("IsViewable") == std::string::npos) continue;
      if (info.find("Override Redirect State: yes") == std::string::npos) continue;
      const auto height = info.find("Height: ");
      if (height != std::string::npos && std::atoi(info.c_str() + height + 8) >= 60) ++menus;
    }
    return menus;
  }

  void click(int x_pos, int y_pos, int button) const {
    x({"/usr/bin/xdotool", "mousemove", std::to_string(x_pos), std::to_string(y_pos), "click",
       std::to_string(button)});
  }
  void keys(const std::vector<std::string>& names) const {
    std::vector<std::string> argv{"/usr/bin/xdotool", "key", "--delay", "80"};
    argv.insert(argv.end(), names.begin(), names.end());
    x(argv);
  }
  void screenshot(const std::string& name) const {
    std::filesystem::create_directories(BM_SCREENSHOTS);
    x({"/usr/bin/import", "-window", "root", (std::filesystem::path(BM_SCREENSHOTS) / name).string()});
  }

 private:
  std::filesystem::path scratch_;
  std::string display_;
  std::unique_ptr<Process> xvfb_;
  std::unique_ptr<Process> openbox_;
  std::unique_ptr<Process> tint2_;
};

}  // namespace brindlemoor::shell::testing
