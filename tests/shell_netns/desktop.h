#pragma once
// A desktop of the test's own: Xvfb on a free display (it picks the number itself), openbox as the window
// manager and tint2 as the panel with a tray at the bottom; the test looks at its windows over a connection
// of its own and clicks and types with xdotool. Everything is ended when the object goes. Screenshots go to
// a folder of the running test's own under the build folder's "screenshots", emptied when the test starts.
// The screen's size and the desktop's text size are the test's to choose.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/netns.h"
#include "support/temp_folder.h"
#include "x_display.h"

namespace brindlemoor::shell::testing {

using brindlemoor::testing::Process;
using brindlemoor::testing::run_command;
using namespace std::chrono_literals;

using brindlemoor::testing::eventually;
using brindlemoor::testing::patient;
using brindlemoor::testing::throughout;
using brindlemoor::testing::wait_for;

// What a helper process of the desktop is doing, for a failure's report: running or ended, and what it wrote.
inline std::string process_state(Process& process) {
  const std::optional<int> ended = process.wait(std::chrono::milliseconds(0));  // also reads what it wrote
  return (ended ? "ended with " + std::to_string(*ended) : std::string("running")) + ", its output: \"" +
         process.output() + "\"";
}

// Throws at once when a program that the desktop needs has ended: waiting on for it would only take longer.
inline void still_running(Process& process, std::string_view name) {
  if (process.wait(std::chrono::milliseconds(0))) {
    throw std::runtime_error(std::string(name) + " " + process_state(process));
  }
}

// What the desktop's one monitor shows: its size in pixels and the text size that programs take from the X
// resources (Xft.dpi: 96 is text at 100 %, 192 at 200 %).
struct Screen {
  int width = 1280;
  int height = 800;
  int dpi = 96;
};

// Names a screen in a test's report.
inline void PrintTo(const Screen& screen, std::ostream* out) {
  *out << screen.width << "x" << screen.height << " at " << screen.dpi << " dpi";
}

class Desktop {
 public:
  static constexpr int panel_height = 32;

  // `panel_items` as tint2 takes them: "S" a tray alone, "ST" a tray left of a taskbar, "T" no tray at all.
  explicit Desktop(const std::filesystem::path& scratch, const std::string& panel_items = "S",
                   const Screen& screen = {})
      : scratch_(scratch), screen_(screen) {
    xvfb_ = std::make_unique<Process>(std::vector<std::string>{
        "/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0",
        std::to_string(screen_.width) + "x" + std::to_string(screen_.height) + "x24", "-nolisten", "tcp"});
    // Xvfb writes the display it took as a line of digits; complaints about displays that are taken (on
    // standard error, which shares the pipe) may come first.
    std::optional<std::string> number;
    if (auto waited = wait_for(
            "Xvfb to name its display",
            [&] {
              (void)xvfb_->wait(std::chrono::milliseconds(0));  // reads whatever came
              if ((number = display_number(xvfb_->output()))) return true;
              still_running(*xvfb_, "Xvfb");
              return false;
            },
            60s, [&] { return "Xvfb " + process_state(*xvfb_); });
        !waited) {
      throw std::runtime_error(waited.report);
    }
    display_ = ":" + *number;
    x_display_ = std::make_unique<XDisplay>(display_);
    std::filesystem::remove_all(pictures_);
    // A real desktop has a primary monitor; its work area then leaves the panel out.
    x({"/usr/bin/xrandr", "--output", "screen", "--primary"});
    const std::filesystem::path rc = scratch / "tint2rc";
    std::ofstream(rc) << "panel_items = " << panel_items
                      << "\npanel_position = bottom right horizontal\npanel_size = 100% " << panel_height
                      << "\nstrut_policy = follow_size\nsystray_padding = 4 4 4\nsystray_icon_size = 24\n"
                         "rounded = 0\nbackground_color = #2b3036 100\npanel_background_id = 1\n";
    openbox_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/env", "DISPLAY=" + display_, "/usr/bin/openbox", "--sm-disable"});
    std::string check;
    if (auto waited = wait_for(
            "openbox to take the screen",
            [&] {
              check = x({"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
              if (check.find("window id") != std::string::npos) return true;
              still_running(*openbox_, "openbox");
              return false;
            },
            60s,
            [&] {
              return "_NET_SUPPORTING_WM_CHECK \"" + check + "\", openbox " + process_state(*openbox_);
            });
        !waited) {
      throw std::runtime_error(waited.report);
    }
    // Now and then openbox leaves a freshly mapped panel's strut out of the work area for good (seen under
    // load: tint2 running with its tray started, the work area the whole screen for minutes). That is the
    // test desktop's own race, not the program's: a panel that has not reserved its space in a while is
    // started once more, and only a second panel that never reserves fails the fixture. Both panels get
    // the same bound: a working panel reserves within seconds, and on a machine at load 60 within 35 s, well
    // inside the bound as the load stretches it.
    const std::string reserved_height = std::to_string(work_height());
    std::string first_try;
    for (int attempt = 0; attempt < 2; ++attempt) {
      tint2_.reset();
      tint2_ = std::make_unique<Process>(std::vector<std::string>{"/usr/bin/env", "DISPLAY=" + display_,
                                                                  "/usr/bin/tint2", "-c", rc.string()});
      std::string work_area;
      auto waited = wait_for(
          "the panel to reserve its space (a work area " + reserved_height + " high)",
          [&] {
            work_area = x({"/usr/bin/xprop", "-root", "_NET_WORKAREA"});
            if (work_area.find(reserved_height) != std::string::npos) return true;
            still_running(*tint2_, "tint2");
            return false;
          },
          20s, [&] { return "\"" + work_area + "\", tint2 " + process_state(*tint2_); });
      if (waited) break;
      if (!first_try.empty()) throw std::runtime_error(first_try + "; started again: " + waited.report);
      first_try = waited.report;
      // Said as it happens: a passing test's output then shows how often the desktop needed it.
      std::cerr << first_try << "; starting the panel once more\n";
    }
    if (screen_.dpi != 96) set_text_dpi(screen_.dpi);
  }

  const std::string& display() const { return display_; }
  const Screen& screen() const { return screen_; }
  // The height that the panel leaves to windows; the work area's bottom edge, as the panel is at the bottom.
  int work_height() const { return screen_.height - panel_height; }

  // The text size for programs started from now on (Xft.dpi, which GTK and the web engine read at start).
  void set_text_dpi(int dpi) {
    const std::filesystem::path resources = scratch_ / "Xresources";
    std::ofstream(resources) << "Xft.dpi: " << dpi << "\n";
    x({"/usr/bin/xrdb", "-merge", resources.string()});
    screen_.dpi = dpi;
  }

  // While it lives, a program is stopped, as one too busy to answer would be: what it should do meanwhile
  // waits for it (windows asked to map wait for the window manager, icons for the panel to take them in), and
  // everything else goes on. It goes on when this goes.
  class Pause {
   public:
    explicit Pause(const Process& program) : program_(program) { program_.signal(SIGSTOP); }
    ~Pause() { program_.signal(SIGCONT); }
    Pause(const Pause&) = delete;
    Pause& operator=(const Pause&) = delete;

   private:
    const Process& program_;
  };
  const Process& server() const { return *xvfb_; }
  const Process& window_manager() const { return *openbox_; }
  const Process& panel() const { return *tint2_; }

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
    return run_command(argv, patient(20s)).output;
  }

  // Visible windows with exactly this title.
  std::vector<std::string> visible_windows(const std::string& title) const {
    std::vector<std::string> found;
    for (const ShownWindow& w : x_display_->shown_windows()) {
      if (w.name == title) found.push_back(std::to_string(w.id));
    }
    return found;
  }

  std::optional<Geometry> geometry(const std::string& window) const {
    return x_display_->geometry(std::stoul(window));
  }

  // The tray icon of the program (a small window of its class inside the panel; the class is the program
  // file's name, "brindlemoor" or a test build's "brindlemoor_...").
  std::optional<Geometry> tray_icon() const {
    for (const ShownWindow& w : x_display_->shown_windows()) {
      const Geometry& g = w.geometry;
      if (w.instance.starts_with("brindlemoor") && g.width <= 48 && g.height <= 48 && g.y >= work_height())
        return g;
    }
    return std::nullopt;
  }

  // Menus on screen (the windows that GTK marks as popup menus; tooltips and the page's own windows are
  // not).
  int open_menus() const {
    int menus = 0;
    for (const ShownWindow& w : x_display_->shown_windows()) {
      if (w.type == "POPUP_MENU" && w.override_redirect) ++menus;
    }
    return menus;
  }

  // What is on screen, a window a line, for a failure's report.
  std::string describe() const {
    std::string text;
    for (const ShownWindow& w : x_display_->shown_windows()) {
      const Geometry& g = w.geometry;
      text += "  " + std::to_string(w.id) + " " + std::to_string(g.width) + "x" + std::to_string(g.height) +
              "+" + std::to_string(g.x) + "+" + std::to_string(g.y) +
              (w.override_redirect ? " override" : "") + (w.type.empty() ? "" : " " + w.type) +
              (w.instance.empty() ? "" : " class " + w.instance) +
              (w.name.empty() ? "" : " \"" + w.name + "\"") + "\n";
    }
    return text;
  }

  // The windows of this exact title that are not on screen, a window a line: whether X has them mapped
  // and what they ask of the window manager, for a failure's report when a window never came.
  std::string describe_off_screen(const std::string& title) const {
    const std::vector<std::string> shown = visible_windows(title);
    std::string text;
    std::istringstream ids(x({"/usr/bin/xdotool", "search", "--name", "^" + title + "$"}));
    for (std::string id; ids >> id;) {
      if (std::ranges::find(shown, id) != shown.end()) continue;
      std::string state;
      std::istringstream info(x({"/usr/bin/xwininfo", "-id", id}));
      for (std::string line; std::getline(info, line);) {
        if (line.find("Map State:") != std::string::npos) state = line.substr(line.find(':') + 2);
      }
      std::string hints =
          x({"/usr/bin/xprop", "-id", id, "WM_STATE", "_NET_WM_STATE", "_NET_WM_WINDOW_TYPE"});
      std::ranges::replace(hints, '\n', ' ');
      text += "  " + id + " " + state + ": " + hints + "\n";
    }
    return text;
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
    std::filesystem::create_directories(pictures_);
    x({"/usr/bin/import", "-window", "root", (pictures_ / name).string()});
  }
  const std::filesystem::path& pictures() const { return pictures_; }

 private:
  // BM_SCREENSHOTS/Suite.Test of the running test.
  static std::filesystem::path pictures_folder() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::filesystem::path(BM_SCREENSHOTS) /
           (test ? std::string(test->test_suite_name()) + "." + test->name() : "outside-a-test");
  }

  std::filesystem::path scratch_;
  Screen screen_;
  std::filesystem::path pictures_ = pictures_folder();
  std::string display_;
  std::unique_ptr<Process> xvfb_;
  std::unique_ptr<XDisplay> x_display_;
  std::unique_ptr<Process> openbox_;
  std::unique_ptr<Process> tint2_;
};

// Takes a screenshot ("at-failure.png") and the list of windows at a test's first failure, while all that the
// test started still runs; while it is listening.
class FailureWitness : public ::testing::EmptyTestEventListener {
 public:
  // With a `title`, the windows of that title that are not on screen are reported too.
  explicit FailureWitness(const Desktop& desktop, std::string title = {})
      : desktop_(desktop), title_(std::move(title)) {
    ::testing::UnitTest::GetInstance()->listeners().Append(this);
  }
  ~FailureWitness() override { (void)::testing::UnitTest::GetInstance()->listeners().Release(this); }
  FailureWitness(const FailureWitness&) = delete;
  FailureWitness& operator=(const FailureWitness&) = delete;

  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (!result.failed() || windows_) return;
    desktop_.screenshot("at-failure.png");
    windows_ = desktop_.describe();
    if (!title_.empty()) {
      *windows_ += "[ failure ] windows titled \"" + title_ + "\" that are not on screen:\n" +
                   desktop_.describe_off_screen(title_);
    }
  }
  // The windows at the first failure; nullopt when there was none.
  const std::optional<std::string>& windows() const { return windows_; }

 private:
  const Desktop& desktop_;
  const std::string title_;
  std::optional<std::string> windows_;
};

}  // namespace brindlemoor::shell::testing
