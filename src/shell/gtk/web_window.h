#pragma once
// The window of the configuration with its web view: the page served from the program's own origin out of
// the embedded files, the page's bridge (calls with replies, events), and the window's own behaviour
// (undecorated, kept above, no taskbar entry, a close request handed to the program).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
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
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> set_focus() override;
  Result<void> set_size(std::uint32_t width, std::uint32_t height) override;
  Result<void> set_position(std::int32_t x, std::int32_t y) override;
  Result<std::optional<Monitor>> current_monitor() override;

  // UI thread: gives the window a taskbar entry (a normal window's type and hints) or takes it away again.
  void set_taskbar_entry(bool entry);

  // UI thread: sends an event to the page.
  void emit(std::string_view event, const std::string& payload_json);

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session,
                                    gpointer self);
  static WebKitWebView* on_automation_view(WebKitAutomationSession* session, gpointer self);

  // The steps of making the window, in order.
  // The web context: the page from the program's own origin, nothing kept on disk; WebDriver when allowed.
  void serve_page(bool automation_allowed);
  // The bridge's scripts in every new document and the handler of their calls.
  void connect_bridge();
  void make_view(const WindowDefinition& definition, bool automation_allowed);
  void make_window(const WindowDefinition& definition);
  // The window's own picture; none when the PNG cannot be read.
  void set_icon(std::span<const std::uint8_t> png);
  // Realizes the window (shown when the definition says so) and loads the page.
  void open(const WindowDefinition& definition);

  bool page_is_local() const;
  // Keeps the user from resizing a window that the configuration makes fixed.
  void fix_size(int width, int height);
  int scale() const;

  const UiThread& ui_;
  const AppContext& context_;
  std::string label_;
  WebWindowHandlers handlers_;
  std::atomic<bool> visible_{false};
  bool resizable_ = true;
  bool skip_taskbar_ = true;
  // Makes the values of the page's replies; every pending reply holds it too.
  ObjectRef<JSCContext> replies_;
  ObjectRef<WebKitWebContext> web_context_;
  ObjectRef<WebKitUserContentManager> content_;
  ObjectRef<WebKitWebView> view_;
  ObjectRef<GtkWidget> window_;
  // For the page's calls, whose answers and events may come after the window has gone.
  WeakAnchor<WebWindow> anchor_{this};
};

}  // namespace brindlemoor::shell::gtk
