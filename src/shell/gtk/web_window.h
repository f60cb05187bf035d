#pragma once
// The window of the configuration with its web view: the page served from the program's own origin out of
// the embedded files, the page's bridge (calls with replies, events), and the window's own behaviour
// (undecorated, kept above, no taskbar entry, a close request handed to the program).
//
// The window lives as long as the program; its page costs a web process and a network process of the
// engine's, so it is made when the window is first shown, or ahead of that when a show looks near
// (`prepare`), and let go of after the window has been hidden for `page_kept_hidden` (the next show loads it
// anew). Painting is done without the GPU: the page is small, and the first frame of a composited page came
// seconds late.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

#include "shell/bridge.h"
#include "shell/context.h"
#include "shell/desktop.h"
#include "shell/gtk/owned.h"
#include "shell/gtk/ui_thread.h"

namespace brindlemoor::shell::gtk {

inline constexpr std::string_view scheme = "brindlemoor";
inline constexpr std::string_view page_origin = "brindlemoor://localhost";
// How long a hidden window keeps its page before it is let go of.
inline constexpr std::chrono::minutes page_kept_hidden{5};

struct WebWindowHandlers {
  std::function<void(PageCall)> page_call;
  std::function<bool(std::string_view label)> close_requested;
};

class WebWindow final : public Window {
 public:
  WebWindow(const UiThread& ui, const AppContext& context, const WindowDefinition& definition,
            WebWindowHandlers handlers, bool automation_allowed);
  ~WebWindow() override;
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  const std::string& label() const override { return label_; }
  bool is_visible() const override { return visible_.load(); }
  void prepare() override;
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> set_focus() override;
  Result<void> set_size(std::uint32_t width, std::uint32_t height) override;
  Result<void> set_position(std::int32_t x, std::int32_t y) override;
  Result<std::optional<Monitor>> current_monitor() override;
  double page_zoom() const override;

  // UI thread: gives the window a taskbar entry (a normal window's type and hints) or takes it away again.
  void set_taskbar_entry(bool entry);

  // UI thread: sends an event to the page.
  void emit(std::string_view event, const std::string& payload_json);

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  // What the page's bridge posted, when it has the window's key; otherwise the request is refused.
  std::optional<nlohmann::json> bridge_message(WebKitURISchemeRequest* request) const;
  // A call of the page's bridge: handed to the program, answered when its reply comes.
  void on_call(WebKitURISchemeRequest* request);
  // The page's bridge waits for events: answered with those kept, or with the next one.
  void on_events_wanted(WebKitURISchemeRequest* request);
  static void finish_events(WebKitURISchemeRequest* request, const std::deque<std::string>& events);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
  // The window manager has changed what it records of the window: a popup that is to be shown is mapped
  // again once it has let go.
  static gboolean on_property(GtkWidget* widget, GdkEventProperty* event, gpointer self);
  // Whether the window manager holds the window now: it records the window's state (WM_STATE) as shown or
  // iconic. A window it has let go of has no such record, or one that says withdrawn.
  bool held_by_window_manager() const;
  static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session,
                                    gpointer self);
  static WebKitWebView* on_automation_view(WebKitAutomationSession* session, gpointer self);

  // The steps of making the window, in order.
  void make_window(const WindowDefinition& definition);
  // The window's own picture; none when the PNG cannot be read.
  void set_icon(std::span<const std::uint8_t> png);
  // Realizes the window, and shows it when the definition says so.
  void open(const WindowDefinition& definition);

  // The steps of making the page, in order, each time it is made.
  // The web context: the page from the program's own origin, nothing kept on disk; WebDriver when allowed.
  void serve_page();
  // The program's status, when it answers for it at once: what the page's first get_status would get.
  std::optional<std::string> status_at_hand();
  // The bridge's scripts in every new document, with `status` for the page to start with, and the handler of
  // their calls.
  void connect_bridge(const std::optional<std::string>& status);
  void make_view();
  // Makes the page and loads it, unless it is there.
  void ensure_page();
  // Lets go of the page, its web context and with them the engine's processes.
  void release_page();
  static gboolean on_kept_long_enough(gpointer self);
  void start_release_timer();
  void stop_release_timer();

  bool page_is_local() const;
  // Keeps the user from resizing a window that the configuration makes fixed.
  void fix_size(int width, int height);
  int scale() const;

  const UiThread& ui_;
  const AppContext& context_;
  const WindowDefinition definition_;
  const bool automation_allowed_;
  std::string label_;
  WebWindowHandlers handlers_;
  // The pending release of the page while the window is hidden; 0 when none.
  guint release_timer_ = 0;
  std::atomic<bool> visible_{false};
  bool resizable_ = true;
  bool skip_taskbar_ = true;
  // Known to the bridge's scripts alone, which send it with every call.
  std::string call_key_;
  // The page's request for events, while it waits; the events that came while it did not (JSON texts).
  ObjectRef<WebKitURISchemeRequest> event_wait_;
  std::deque<std::string> events_;
  // The page's, while it is there.
  ObjectRef<WebKitWebContext> web_context_;
  ObjectRef<WebKitUserContentManager> content_;
  ObjectRef<WebKitWebView> view_;
  ObjectRef<GtkWidget> window_;
  // For the page's calls, whose answers and events may come after the window has gone.
  WeakAnchor<WebWindow> anchor_{this};
};

}  // namespace brindlemoor::shell::gtk
