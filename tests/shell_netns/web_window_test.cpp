// The popup's web window in this process, on a virtual X server: the built page loaded from the program's
// own files calls the program, and the window goes while those calls wait for their answers. The answers
// and the events that come afterwards, from another thread as the program's come, are dropped without
// touching anything of the window: any use of what it held ends the run here (GLib's criticals are made
// fatal for that part, and a use after free crashes or trips a check).

#include "shell/gtk/web_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "desktop.h"
#include "shell/embedded.h"
#include "support/temp_folder.h"

namespace brindlemoor::shell::testing {
namespace {

// Runs the UI thread's main loop until `done` holds or `timeout`, stretched by how busy the machine is,
// passes; a timer wakes it to look.
template <class Pred>
bool run_until(Pred done, std::chrono::milliseconds timeout) {
  const guint tick = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + patient(timeout);
  while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

// A virtual desktop with the toolkit on it, and the program's own page context; this thread is the UI thread.
class WebWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("DISPLAY", desktop.display().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("HOME", scratch.path().c_str(), 1);
    gdk_set_allowed_backends("x11");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    Result<AppContext> built =
        build_context(embedded_config(), AssetSet(embedded_assets()), embedded_pictures());
    ASSERT_TRUE(built) << built.error().message();
    ASSERT_FALSE(built->config.windows.empty());
    context.emplace(std::move(*built));
    ui.mark_current();
  }

  brindlemoor::testing::TempFolder scratch;
  Desktop desktop{scratch.path()};
  FailureWitness witness{desktop};
  std::optional<AppContext> context;
  gtk::UiThread ui;
};

TEST_F(WebWindow, AnswersAndEventsAfterTheWindowHasGoneAreDropped) {
  // The calls, kept unanswered: the window asks for the status as it makes the page (and, unanswered, loads
  // the page without it); the page asks for the status and listens to events at its start.
  std::vector<PageCall> calls;
  auto window = std::make_unique<gtk::WebWindow>(
      ui, *context, context->config.windows.front(),
      gtk::WebWindowHandlers{[&calls](PageCall call) { calls.push_back(std::move(call)); }, nullptr}, false);
  ASSERT_TRUE(window->show());
  ASSERT_TRUE(run_until([&] { return calls.size() >= 3; }, std::chrono::seconds(60)))
      << "the page made " << calls.size() << " calls";

  window.reset();
  const GLogLevelFlags fatal_before =
      g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
  // The calls go on that thread too, as a command's do on the runtime's thread that ran it: they may be the
  // last to hold the web engine's reply and script context, which must still be let go of on the UI thread.
  std::thread late([calls = std::move(calls)]() mutable {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (i % 2 == 0) {
        calls[i].respond(nlohmann::ordered_json{{"on", false}});
      } else {
        calls[i].respond(std::unexpected(std::string("too late")));
      }
      calls[i].emit("status", nlohmann::json{{"on", true}});
    }
    calls.clear();
  });
  late.join();
  // Jobs queued on the UI thread run in order: once this one has run, so have the answers and events.
  bool drained = false;
  gtk::UiThread::post([&drained] { drained = true; });
  EXPECT_TRUE(run_until([&] { return drained; }, std::chrono::seconds(20)));
  g_log_set_always_fatal(fatal_before);
}

// The popup is shown and the window manager puts it on screen, but before this program has read that news
// the popup is given its taskbar entry (the tray's grace ran out on a busy machine), which maps it anew. The
// popup stays on screen with its entry, and the toolkit has nothing to complain of (its criticals are fatal
// here).
TEST_F(WebWindow, ATaskbarEntryGivenBeforeTheMappingWasHeardKeepsThePopupOnScreen) {
  const WindowDefinition& definition = context->config.windows.front();
  gtk::WebWindow window(ui, *context, definition, gtk::WebWindowHandlers{[](PageCall) {}, nullptr}, false);
  const auto on_screen = [&] { return !desktop.visible_windows(definition.title).empty(); };

  const GLogLevelFlags fatal_before =
      g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
  ASSERT_TRUE(window.show());
  gdk_display_flush(gdk_display_get_default());
  // This program's main loop does not run meanwhile: the news of the mapping waits unread.
  ASSERT_TRUE(eventually("the window manager to put the popup on screen", on_screen, 30s,
                         [&] { return desktop.describe(); }));
  window.set_taskbar_entry(true);
  EXPECT_TRUE(run_until(
      [&] {
        if (!on_screen()) return false;
        const std::string id = desktop.visible_windows(definition.title).front();
        return desktop.x({"/usr/bin/xprop", "-id", id, "_NET_WM_WINDOW_TYPE"})
                   .find("_NET_WM_WINDOW_TYPE_NORMAL") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << desktop.describe();
  // Nothing that is still on its way takes it off again.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  EXPECT_TRUE(run_until([&] { return !on_screen() || std::chrono::steady_clock::now() >= until; },
                        std::chrono::seconds(10)) &&
              on_screen())
      << desktop.describe();
  g_log_set_always_fatal(fatal_before);
}

// The popup is shown while the window manager is too busy to take it in, and the tray's grace runs out
// meanwhile, so the popup is given its taskbar entry: the map, the withdraw and the new map all wait in the
// window manager's queue. Once it reads them, the popup comes on screen with its entry and stays.
TEST_F(WebWindow, ATaskbarEntryGivenBeforeTheWindowManagerTookThePopupInKeepsItOnScreen) {
  const WindowDefinition& definition = context->config.windows.front();
  gtk::WebWindow window(ui, *context, definition, gtk::WebWindowHandlers{[](PageCall) {}, nullptr}, false);
  const auto on_screen_with_entry = [&] {
    const std::vector<std::string> shown = desktop.visible_windows(definition.title);
    return !shown.empty() && desktop.x({"/usr/bin/xprop", "-id", shown.front(), "_NET_WM_WINDOW_TYPE"})
                                     .find("_NET_WM_WINDOW_TYPE_NORMAL") != std::string::npos;
  };
  {
    const Desktop::Pause busy(desktop.window_manager());
    ASSERT_TRUE(window.show());
    gdk_display_flush(gdk_display_get_default());
    window.set_taskbar_entry(true);
    // This program's loop goes on while the window manager is stopped, as it would.
    ASSERT_TRUE(run_until([] { return false; }, std::chrono::milliseconds(500)) == false);
  }
  EXPECT_TRUE(run_until(on_screen_with_entry, std::chrono::seconds(30))) << desktop.describe();
  // Nothing that is still on its way takes it off again.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  EXPECT_TRUE(run_until([&] { return !on_screen_with_entry() || std::chrono::steady_clock::now() >= until; },
                        std::chrono::seconds(10)) &&
              on_screen_with_entry())
      << desktop.describe();
}

// A window manager that lets go of the popup while the program means it to be on screen (here at another
// client's withdraw; on a starved machine it did so after the program's own withdraw and map for the taskbar
// entry, the map lost on the way) is asked to take it in again: the popup does not stay off screen for good.
TEST_F(WebWindow, APopupTheWindowManagerLetGoOfWhileShownComesBack) {
  const WindowDefinition& definition = context->config.windows.front();
  gtk::WebWindow window(ui, *context, definition, gtk::WebWindowHandlers{[](PageCall) {}, nullptr}, false);
  const auto on_screen = [&] { return !desktop.visible_windows(definition.title).empty(); };
  ASSERT_TRUE(window.show());
  ASSERT_TRUE(run_until(on_screen, std::chrono::seconds(30))) << desktop.describe();
  const std::string id = desktop.visible_windows(definition.title).front();
  desktop.x({"/usr/bin/xdotool", "windowunmap", "--sync", id});
  EXPECT_TRUE(run_until(on_screen, std::chrono::seconds(30))) << desktop.describe();

  // Hidden by the program, it stays hidden.
  ASSERT_TRUE(window.hide());
  EXPECT_TRUE(run_until([&] { return !on_screen(); }, std::chrono::seconds(30))) << desktop.describe();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  EXPECT_TRUE(run_until([&] { return on_screen() || std::chrono::steady_clock::now() >= until; },
                        std::chrono::seconds(10)) &&
              !on_screen())
      << desktop.describe();
}

}  // namespace
}  // namespace brindlemoor::shell::testing
