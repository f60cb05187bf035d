#include "shell/gtk/toolkit.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "shell/gtk/desktop_tray.h"
#include "shell/gtk/ui_thread.h"
#include "shell/gtk/web_window.h"

namespace brindlemoor::shell::gtk {

void UiThread::post(std::function<void()> job) {
  auto* heap = new std::function<void()>(std::move(job));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

namespace {

std::optional<Monitor> monitor_record(GdkMonitor* monitor) {
  const int s = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geometry{}, work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  return Monitor{static_cast<double>(s),
                 work.x * s,
                 work.y * s,
                 static_cast<std::uint32_t>(work.width * s),
                 static_cast<std::uint32_t>(work.height * s),
                 geometry.y * s};
}

class GtkToolkit final : public Toolkit, public Desktop {
 public:
  explicit GtkToolkit(ToolkitOptions options) : options_(options), tray_(ui_) {}

  Desktop& desktop() override { return *this; }
  TrayBackend& tray() override { return tray_; }

  Result<void> init() override {
    ui_.mark_current();
    // Placing a window needs X11; under Wayland the X11 backend runs through Xwayland when it is there.
    if (const char* display = std::getenv("DISPLAY"); display && *display) gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) return fail(ErrorKind::unsupported, "cannot open the display");
    // The session ending asks the program to quit like the menu's "Quit".
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
      g_unix_signal_add(
          signo,
          [](gpointer self) -> gboolean {
            static_cast<GtkToolkit*>(self)->exit(0);
            return G_SOURCE_CONTINUE;
          },
          this);
    }
    return {};
  }

  void set_handlers(ToolkitHandlers handlers) override {
    handlers_ = std::move(handlers);
    // While no tray holds the program, the popup is reachable from the taskbar.
    tray_.set_handlers(handlers_.tray_menu, handlers_.tray_icon, [this](bool held) {
      if (auto it = windows_.find(popup_label); it != windows_.end()) it->second->set_taskbar_entry(!held);
    });
  }

  Result<int> run(const AppContext& context, std::function<Result<void>()> ready) override {
    context_ = &context;
    ready_ = std::move(ready);
    UiThread::post([this] { on_ready(); });
    gtk_main();
    if (fatal_) return fail(*fatal_);
    return exit_code_;
  }

  bool restart_requested() const override { return restart_; }

  // Desktop
  Window* window(std::string_view label) override {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }

  Result<std::optional<Monitor>> monitor_from_point(double x, double y) override {
    GdkDisplay* display = gdk_display_get_default();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      const int s = gdk_monitor_get_scale_factor(monitor);
      GdkRectangle area{};
      gdk_monitor_get_geometry(monitor, &area);
      if (x >= area.x * s && x < (area.x + area.width) * s && y >= area.y * s &&
          y < (area.y + area.height) * s) {
        return monitor_record(monitor);
      }
    }
    return std::optional<Monitor>();
  }

  bool on_ui_thread() const override { return ui_.is_current(); }
  void run_on_ui(std::function<void()> job) override { UiThread::post(std::move(job)); }

  void emit(std::string_view label, std::string_view event, std::string payload_json) override {
    ui_.run(
        [this, label = std::string(label), event = std::string(event), payload = std::move(payload_json)] {
          if (auto it = windows_.find(label); it != windows_.end()) it->second->emit(event, payload);
        });
  }

  void exit(int code) override {
    UiThread::post([this, code] {
      if (quitting_) return;
      quitting_ = true;
      exit_code_ = code;
      gtk_main_quit();
    });
  }

  void restart() override {
    restart_ = true;
    exit(0);
  }

 private:
  void on_ready() {
    for (const WindowDefinition& definition : context_->config.windows) {
      WebWindowHandlers handlers{handlers_.page_call, handlers_.close_requested};
      windows_.emplace(definition.label,
                       std::make_unique<WebWindow>(ui_, *context_, definition, std::move(handlers),
                                                   options_.automation_allowed));
    }
    if (Result<void> done = ready_(); !done) {
      fatal_ = done.error();
      quitting_ = true;
      gtk_main_quit();
    }
  }

  ToolkitOptions options_;
  UiThread ui_;
  DesktopTray tray_;
  ToolkitHandlers handlers_;
  const AppContext* context_ = nullptr;
  std::function<Result<void>()> ready_;
  std::map<std::string, std::unique_ptr<WebWindow>, std::less<>> windows_;
  std::optional<Error> fatal_;
  int exit_code_ = 0;
  bool quitting_ = false;
  std::atomic<bool> restart_{false};
};

// The machine's first render node, found by its name in the device folder, as the graphics driver would
// report it on a machine with one graphics device; where there is none, a name that is no device, which the
// page process takes as none (it paints without the GPU either way).
std::string page_render_device() {
  const std::filesystem::path devices = "/dev/dri";
  std::string first;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(devices, ec)) {
    const std::string name = entry.path().filename().string();
    // The nodes are numbered from 128 up with three digits: text order is number order.
    if (name.starts_with("renderD") && (first.empty() || name < first)) first = name;
  }
  return (devices / (first.empty() ? std::string("none") : first)).string();
}

}  // namespace

std::unique_ptr<Toolkit> make_toolkit(ToolkitOptions options) {
  // The page is painted without the GPU, yet the web engine's default way of handing frames to the window
  // sets up the GPU's buffer sharing all the same, which loads the graphics driver's compiler into the
  // program and costs the first show a good part of its time. Frames go through shared memory instead. These
  // are set before any other thread runs, and only when the user has not chosen.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  // Nothing of the toolkit's draws with OpenGL, yet opening the display it can look for OpenGL's visuals,
  // which loads the graphics driver (for the software one, a whole compiler: some 50 MiB, 10 of them the
  // process's own) into a program that may sit in the tray all day and never show a window.
  g_setenv("GDK_GL", "disable", FALSE);
  // Starting its first page process, the web engine asks the graphics driver which device to hand that
  // process unless it is told: the driver was then loaded on the click that first shows the popup (half of
  // the time before the window came) and stayed until the program ended, also long after the page was let go
  // of. The page process, which loads a driver of its own anyway, is told the device instead (the web engine
  // then leaves scaling the page by the desktop's text size to the window).
  g_setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", page_render_device().c_str(), FALSE);
  // Once a page was made, the web engine watches the system's memory from a thread that stays for the rest
  // of the run and wakes every few seconds, also after the page was let go of. Its use is telling big pages
  // to shed caches; the popup's page is small and goes by itself after a while hidden.
  g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
  return std::make_unique<GtkToolkit>(options);
}

}  // namespace brindlemoor::shell::gtk
