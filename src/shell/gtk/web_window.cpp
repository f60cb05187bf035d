#include "shell/gtk/web_window.h"

#include <fmt/format.h>
#include <gdk/gdkx.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <utility>

#include "shell/gtk/png.h"
#include "sys/memory.h"

namespace brindlemoor::shell::gtk {

namespace {

// The popup's base colour (#2b2b2b), as the page's style sheet names it.
constexpr double page_base_colour[3] = {0x2b / 255.0, 0x2b / 255.0, 0x2b / 255.0};
// The script world whose scripts alone know the window's call key. Its copy of the bridge runs in every
// frame, where a page's own scripts cannot touch it, and says which frame a call comes from; the page reaches
// it through DOM events of its own frame.
constexpr const char* bridge_world = "brindlemoor-bridge";
// Where the bridge posts its calls, on the page's own origin: the reply is the answer's body.
constexpr std::string_view call_path = "/__bridge__/call";
// Where the bridge of the top frame waits for events: the answer, given when there are any, lists them.
constexpr std::string_view events_path = "/__bridge__/events";
// Events kept for a page that is not waiting for them at the moment; beyond that the oldest go (events tell
// of a state that the next one tells anew).
constexpr std::size_t events_kept = 64;
// The longest call body read; the page's calls are a few hundred bytes.
constexpr gsize call_body_limit = 1 << 20;

// The half of the transport in the bridge's world: posts each call of its frame's page, with the frame's
// address and the window's call key, and answers with the reply (the reply's JSON text) or the error text;
// in the top frame it also waits for the program's events, one request after the other, and hands them on.
// Calls and events travel as requests to the program's own origin and their answers: no script value is made
// in the program itself, which therefore never runs a script engine of its own.
constexpr const char* frame_script = R"JS((() => {
  const key = "@KEY@";
  const origin = "@ORIGIN@";
  const frame = location;
  const post = window.fetch.bind(window);
  const text = (e) => (typeof e === "string" ? e : e && e.message !== undefined ? String(e.message) : String(e));
  const send = (path, message) => post(origin + path, { method: "POST", cache: "no-store",
    headers: { "Content-Type": "text/plain" }, body: JSON.stringify(Object.assign({ key }, message)) });
  document.addEventListener("brindlemoor-call", (event) => {
    let call;
    try { call = JSON.parse(String(event.detail)); } catch (e) { return; }
    const answer = (ok, value) => document.dispatchEvent(new CustomEvent("brindlemoor-reply",
      { detail: JSON.stringify({ id: call.id, ok, value }) }));
    send("@CALL@", { cmd: call.cmd, args: call.args, frame: frame.href })
      .then((response) => response.text().then((body) => answer(response.ok, body)))
      .catch((e) => answer(false, text(e)));
  });
  if (window !== window.top) return;
  const wait = () => send("@EVENTS@", {})
    .then((response) => (response.ok ? response.text() : Promise.reject(response.status)))
    .then((body) => {
      for (const event of JSON.parse(body)) {
        document.dispatchEvent(new CustomEvent("brindlemoor-event", { detail: JSON.stringify(event) }));
      }
      wait();
    }, () => {});
  wait();
})();)JS";

// The page's transport, defined before any page script runs: invoke(name, args) gives a promise of the
// command's reply (rejected with its error text), listen(event, callback) gives a promise of the function
// that stops listening. The listeners live here alone (the shell keeps none), so stopping needs no call.
// Events come in through __BRINDLEMOOR_EVENT__. status_at_load is the program's status as it stood when the
// page was made (null when it was not at hand), for the page's first picture.
constexpr const char* bridge_script = R"JS((() => {
  if (window.__BRINDLEMOOR__) return;
  const status_at_load = @STATUS@;
  const listeners = new Map();
  const pending = new Map();
  let next = 1;
  document.addEventListener("brindlemoor-reply", (event) => {
    let reply;
    try { reply = JSON.parse(String(event.detail)); } catch (e) { return; }
    const waiting = pending.get(reply.id);
    if (!waiting) return;
    pending.delete(reply.id);
    if (!reply.ok) waiting.reject(String(reply.value));
    else waiting.resolve(reply.value === null ? null : JSON.parse(reply.value));
  });
  const invoke = (name, args) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    document.dispatchEvent(new CustomEvent("brindlemoor-call", {
      detail: JSON.stringify({ id, cmd: String(name), args: args === undefined ? {} : args }) }));
  });
  const listen = (event, callback) =>
    invoke("plugin:event|listen", { event: String(event) }).then((id) => {
      let byId = listeners.get(event);
      if (!byId) listeners.set(event, (byId = new Map()));
      byId.set(id, callback);
      return () => {
        byId.delete(id);
      };
    });
  document.addEventListener("brindlemoor-event", (event) => {
    let message;
    try { message = JSON.parse(String(event.detail)); } catch (e) { return; }
    window.__BRINDLEMOOR_EVENT__(message.event, message.payload);
  });
  Object.defineProperty(window, "__BRINDLEMOOR_EVENT__", {
    value: (event, payload) => {
      const byId = listeners.get(event);
      if (!byId) return;
      for (const callback of [...byId.values()]) {
        try { callback(payload); } catch (e) { console.error(e); }
      }
    },
  });
  Object.defineProperty(window, "__BRINDLEMOOR__", { value: Object.freeze({ invoke, listen, status_at_load }) });
})();)JS";

bool local_address(std::string_view uri) {
  return uri.starts_with(std::string(page_origin) + "/");
}

std::string page_url(const WindowDefinition& definition) {
  std::string path = definition.url;
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  return std::string(page_origin) + path;
}

using UserScript = Owned<WebKitUserScript, webkit_user_script_unref>;

// A key no page can guess, known only to the bridge's world: a call that lacks it did not come through the
// bridge.
std::string new_call_key() {
  std::random_device entropy;
  std::string key;
  for (int k = 0; k < 4; ++k) key += fmt::format("{:08x}", entropy());
  return key;
}

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// The whole body of a call, up to the limit; none when there is none or it is longer.
std::optional<std::string> read_call_body(WebKitURISchemeRequest* request) {
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  if (!body) return std::nullopt;
  const auto held = ObjectRef<GInputStream>::adopt(body);
  std::string text;
  char chunk[4096];
  for (;;) {
    const gssize got = g_input_stream_read(body, chunk, sizeof chunk, nullptr, nullptr);
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    if (text.size() + static_cast<gsize>(got) > call_body_limit) return std::nullopt;
    text.append(chunk, static_cast<std::size_t>(got));
  }
}

using SchemeRequest = ObjectRef<WebKitURISchemeRequest>;

// Answers a request of the page with `body`. A call's answer (`call`) is read by the bridge as the reply's
// JSON text when it succeeds and as the error's text otherwise, also in a frame of another origin: what that
// frame may do was decided by where it is.
void finish(WebKitURISchemeRequest* request, guint status, const char* reason, const char* content_type,
            std::span<const std::uint8_t> body, bool call) {
  const Owned<GBytes, g_bytes_unref> bytes(g_bytes_new(body.data(), body.size()));
  const auto stream = ObjectRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  const auto response = ObjectRef<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_content_type(response.get(), content_type);
  webkit_uri_scheme_response_set_status(response.get(), status, reason);
  if (call) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // the response takes them
  }
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void refuse_call(WebKitURISchemeRequest* request, std::string_view error) {
  finish(request, 400, "Refused", "text/plain", bytes_of(error), true);
}

// The page is drawn larger by the desktop's text resolution against 96 dots per inch (GTK's setting, in
// 1024ths of a dot per inch), as the rest of the desktop's text.
double text_zoom(GtkSettings* settings) {
  gint dpi = 0;
  g_object_get(settings, "gtk-xft-dpi", &dpi, nullptr);
  return dpi > 0 ? dpi / (96.0 * 1024.0) : 1.0;
}

// The web engine scales a page by the text resolution only where it has asked the graphics driver about the
// screen itself, which the program keeps it from doing (the page process is told its device): the view is
// zoomed here instead, also when the desktop's text size changes while the page is up.
void follow_text_size(WebKitWebView* view) {
  constexpr auto apply = +[](GtkSettings* settings, GParamSpec*, gpointer data) {
    webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(data), text_zoom(settings));
  };
  GtkSettings* settings = gtk_settings_get_default();
  apply(settings, nullptr, view);
  // Tied to the view: the connection ends with it.
  g_signal_connect_object(settings, "notify::gtk-xft-dpi", G_CALLBACK(apply), view, GConnectFlags{});
}

}  // namespace

WebWindow::WebWindow(const UiThread& ui, const AppContext& context, const WindowDefinition& definition,
                     WebWindowHandlers handlers, bool automation_allowed)
    : ui_(ui),
      context_(context),
      definition_(definition),
      automation_allowed_(automation_allowed),
      label_(definition.label),
      handlers_(std::move(handlers)) {
  make_window(definition);
  set_icon(context.window_icon);
  open(definition);
}

WebWindow::~WebWindow() {
  stop_release_timer();
  // GTK's list of toplevels holds the window too.
  if (window_) gtk_widget_destroy(window_.get());
}

void WebWindow::ensure_page() {
  if (view_) return;
  serve_page();
  connect_bridge(status_at_hand());
  make_view();
  gtk_container_add(GTK_CONTAINER(window_.get()), GTK_WIDGET(view_.get()));
  gtk_widget_show(GTK_WIDGET(view_.get()));
  webkit_web_view_load_uri(view_.get(), page_url(definition_).c_str());
}

void WebWindow::release_page() {
  if (!view_) return;
  // The window holds the view as its child: taking it out ends the view, and the last references to the
  // content manager and the web context end the engine's processes.
  if (event_wait_) finish_events(std::exchange(event_wait_, {}).get(), {});
  events_.clear();
  gtk_container_remove(GTK_CONTAINER(window_.get()), GTK_WIDGET(view_.get()));
  view_.reset();
  content_.reset();
  web_context_.reset();
  // The page's objects leave their memory in free chunks of the heap, which the allocator keeps for later
  // unless asked to give it back; the program may now stay hidden for hours.
  sys::release_free_memory();
}

gboolean WebWindow::on_kept_long_enough(gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  self->release_timer_ = 0;
  if (!self->visible_) self->release_page();
  return G_SOURCE_REMOVE;
}

void WebWindow::stop_release_timer() {
  if (release_timer_ != 0) g_source_remove(std::exchange(release_timer_, 0u));
}

void WebWindow::serve_page() {
  // Nothing of the page is kept on disk: no cookies, caches or local storage under the user's folders.
  web_context_ = ObjectRef<WebKitWebContext>::adopt(webkit_web_context_new_ephemeral());
  WebKitWebContext* web_context = web_context_.get();
  // One page of the program's own, all of it in memory already: nothing is worth keeping in a cache.
  webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(web_context, std::string(scheme).c_str(), on_scheme_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(scheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(scheme).c_str());
  if (automation_allowed_) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), this);
  }
}

std::optional<std::string> WebWindow::status_at_hand() {
  if (!handlers_.page_call) return std::nullopt;
  struct Answer {
    std::mutex mutex;
    bool awaited = true;
    std::optional<std::string> status;
  };
  const auto answer = std::make_shared<Answer>();
  auto respond = [answer](app::CommandReply reply) {
    const std::lock_guard lock(answer->mutex);
    if (answer->awaited && reply) {
      answer->status = reply->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
  };
  // Asked as the page itself asks for it, with the same rights; an answer that does not come at once (an
  // engine run by the helper answers over its pipe) is not waited for: the page then asks on its own.
  handlers_.page_call(PageCall{"get_status", nlohmann::json::object(), label_, label_, true,
                               std::move(respond), [](std::string, nlohmann::json) {}});
  const std::lock_guard lock(answer->mutex);
  answer->awaited = false;
  return std::move(answer->status);
}

void WebWindow::connect_bridge(const std::optional<std::string>& status) {
  if (call_key_.empty()) call_key_ = new_call_key();
  content_ = ObjectRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  WebKitUserContentManager* content = content_.get();
  const std::string page_half_text = replace_all(bridge_script, "@STATUS@", status.value_or("null"));
  const UserScript page_half(
      webkit_user_script_new(page_half_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(content, page_half.get());
  std::string frame_half_text = replace_all(frame_script, "@KEY@", call_key_);
  frame_half_text = replace_all(std::move(frame_half_text), "@ORIGIN@", page_origin);
  frame_half_text = replace_all(std::move(frame_half_text), "@CALL@", call_path);
  frame_half_text = replace_all(std::move(frame_half_text), "@EVENTS@", events_path);
  const UserScript frame_half(webkit_user_script_new_for_world(
      frame_half_text.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world, nullptr, nullptr));
  webkit_user_content_manager_add_script(content, frame_half.get());
}

void WebWindow::make_view() {
  view_ = ObjectRef<WebKitWebView>::sink(WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(), "user-content-manager",
                   content_.get(), "is-controlled-by-automation", automation_allowed_, nullptr)));
  WebKitWebView* view = view_.get();
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  follow_text_size(view);
  // The page's colours are translucent, made to rest on a dark backdrop material; Linux desktops have none,
  // and a window seen through the popup (a white page behind it, with a compositor) would wash its text out.
  // Its base colour is therefore painted under the page.
  const GdkRGBA base{page_base_colour[0], page_base_colour[1], page_base_colour[2], 1};
  if (definition_.transparent) webkit_web_view_set_background_color(view, &base);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  // The engine's own menu (open or save an image, reload, ...) has no place in the popup.
  g_signal_connect(view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) { return TRUE; }),
                   nullptr);
}

void WebWindow::make_window(const WindowDefinition& definition) {
  window_ = ObjectRef<GtkWidget>::sink(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWindow* window = GTK_WINDOW(window_.get());
  gtk_window_set_title(window, definition.title.c_str());
  gtk_window_set_decorated(window, definition.decorations);
  // GTK keeps a window that is not resizable at its content's first size; the program sizes the popup itself
  // and fixes the size for the window manager through the geometry hints instead.
  gtk_window_set_resizable(window, TRUE);
  resizable_ = definition.resizable;
  gtk_window_set_keep_above(window, definition.always_on_top);
  skip_taskbar_ = definition.skip_taskbar;
  gtk_window_set_skip_taskbar_hint(window, definition.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, definition.skip_taskbar);
  gtk_window_set_accept_focus(window, definition.focus);
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_UTILITY);
  if (definition.transparent) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_.get()))) {
      gtk_widget_set_visual(window_.get(), visual);
      gtk_widget_set_app_paintable(window_.get(), TRUE);
    }
  }
  const int width = static_cast<int>(std::lround(definition.width));
  const int height = static_cast<int>(std::lround(definition.height));
  gtk_window_set_default_size(window, width, height);
  fix_size(width, height);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  gtk_widget_add_events(window_.get(), GDK_PROPERTY_CHANGE_MASK);
  g_signal_connect(window, "property-notify-event", G_CALLBACK(on_property), this);
}

void WebWindow::set_icon(std::span<const std::uint8_t> png) {
  if (png.empty()) return;
  if (Result<ObjectRef<GdkPixbuf>> icon = decode_png(png); icon) {
    gtk_window_set_icon(GTK_WINDOW(window_.get()), icon->get());
  }
}

void WebWindow::open(const WindowDefinition& definition) {
  // Realized while hidden, so that the window has a monitor before it is first shown.
  gtk_widget_realize(window_.get());
  if (definition.visible) (void)show();
}

void WebWindow::fix_size(int width, int height) {
  if (resizable_) return;
  GdkGeometry hints{};
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_.get()), nullptr, &hints,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

int WebWindow::scale() const {
  return std::max(1, gtk_widget_get_scale_factor(window_.get()));
}

void WebWindow::set_taskbar_entry(bool entry) {
  const bool skip = skip_taskbar_ && !entry;
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_.get()), skip);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window_.get()), skip);
  // Taskbars list normal windows only, and take a window in when it is mapped: a shown window is mapped
  // again to get its entry (it loses one through its state alone).
  GdkWindow* gdk_window = gtk_widget_get_window(window_.get());
  if (gdk_window) {
    gdk_window_set_type_hint(gdk_window, skip ? GDK_WINDOW_TYPE_HINT_UTILITY : GDK_WINDOW_TYPE_HINT_NORMAL);
  }
  if (entry && visible_) {
    // A withdrawn window may be mapped again only once the window manager has let go of it: a map that
    // reaches a busy manager while it still ends its hold is lost. While it holds the window, the map waits
    // for its letting go (`on_property`).
    gtk_widget_hide(window_.get());
    if (!held_by_window_manager()) gtk_widget_show(window_.get());
  }
}

bool WebWindow::held_by_window_manager() const {
  GdkWindow* gdk_window = gtk_widget_get_window(window_.get());
  if (!gdk_window) return false;
  GdkAtom type = GDK_NONE;
  gint format = 0;
  gint length = 0;
  guchar* data = nullptr;
  if (!gdk_property_get(gdk_window, gdk_atom_intern_static_string("WM_STATE"), GDK_NONE, 0, 1, FALSE, &type,
                        &format, &length, &data)) {
    return false;
  }
  const OwnedText held_data(reinterpret_cast<char*>(data));
  // The first word is the state: 0 withdrawn, 1 shown, 3 iconic. Words of 32 bits come as longs.
  constexpr long withdrawn_state = 0;
  long state = withdrawn_state;
  if (format != 32 || length < static_cast<gint>(sizeof state)) return false;
  std::memcpy(&state, data, sizeof state);
  return state != withdrawn_state;
}

gboolean WebWindow::on_property(GtkWidget*, GdkEventProperty* event, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (!self->visible_ || event->atom != gdk_atom_intern_static_string("WM_STATE")) return FALSE;
  if (self->held_by_window_manager()) return FALSE;
  // The window manager let go of the popup while it is to be shown: after the withdraw for a taskbar entry,
  // or at a withdraw of its own or another program's. It may also have been in the middle of taking the
  // window in when the taskbar entry withdrew and mapped it at once; a window manager starved of processor
  // then ended with the withdraw and lost that map. A map asked for now comes after all of it. The window is
  // withdrawn first (nothing holds it, so that changes nothing) to make the toolkit map it anew.
  gtk_widget_hide(self->window_.get());
  gtk_widget_show(self->window_.get());
  return FALSE;
}

Result<void> WebWindow::show() {
  stop_release_timer();
  ensure_page();
  gtk_widget_show(window_.get());
  visible_ = true;
  return {};
}

void WebWindow::prepare() {
  if (view_) return;
  ensure_page();
  // Made for a show that may not come: let go of like a page that was shown.
  if (!visible_) start_release_timer();
}

Result<void> WebWindow::hide() {
  gtk_widget_hide(window_.get());
  visible_ = false;
  start_release_timer();
  return {};
}

void WebWindow::start_release_timer() {
  if (!view_ || release_timer_ != 0) return;
  release_timer_ = g_timeout_add_seconds(static_cast<guint>(std::chrono::seconds(page_kept_hidden).count()),
                                         on_kept_long_enough, this);
}

Result<void> WebWindow::set_focus() {
  GdkWindow* gdk_window = gtk_widget_get_window(window_.get());
  guint32 time = GDK_CURRENT_TIME;
  if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) time = gdk_x11_get_server_time(gdk_window);
  gtk_window_present_with_time(GTK_WINDOW(window_.get()), time);
  // The page learns of each showing once (the document's own focus event comes twice).
  emit("focus", "null");
  return {};
}

Result<void> WebWindow::set_size(std::uint32_t width, std::uint32_t height) {
  const int s = scale();
  const int w = static_cast<int>((width + s - 1) / s);
  const int h = static_cast<int>((height + s - 1) / s);
  fix_size(w, h);
  gtk_window_resize(GTK_WINDOW(window_.get()), w, h);
  return {};
}

Result<void> WebWindow::set_position(std::int32_t x, std::int32_t y) {
  const int s = scale();
  gtk_window_move(GTK_WINDOW(window_.get()), x / s, y / s);
  return {};
}

Result<std::optional<Monitor>> WebWindow::current_monitor() {
  GdkWindow* gdk_window = gtk_widget_get_window(window_.get());
  GdkDisplay* display = gtk_widget_get_display(window_.get());
  GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window) : nullptr;
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::optional<Monitor>();
  const int s = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geometry{}, work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  return std::optional<Monitor>(Monitor{static_cast<double>(s), work.x * s, work.y * s,
                                        static_cast<std::uint32_t>(work.width * s),
                                        static_cast<std::uint32_t>(work.height * s), geometry.y * s});
}

double WebWindow::page_zoom() const {
  return text_zoom(gtk_settings_get_default());
}

void WebWindow::emit(std::string_view event, const std::string& payload_json) {
  // Without a page there is nobody to tell: a page that loads asks for what it shows.
  if (!view_) return;
  std::string message =
      fmt::format(R"({{"event":{},"payload":{}}})", nlohmann::json(std::string(event)).dump(), payload_json);
  if (event_wait_) {
    finish_events(std::exchange(event_wait_, {}).get(), {std::move(message)});
    return;
  }
  if (events_.size() == events_kept) events_.pop_front();
  events_.push_back(std::move(message));
}

bool WebWindow::page_is_local() const {
  if (!view_) return false;
  const char* uri = webkit_web_view_get_uri(view_.get());
  return uri && local_address(uri);
}

void WebWindow::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (uri.starts_with(std::string(page_origin) + "/") && path && call_path == path) {
    self->on_call(request);
    return;
  }
  if (uri.starts_with(std::string(page_origin) + "/") && path && events_path == path) {
    self->on_events_wanted(request);
    return;
  }
  std::optional<ServedFile> file;
  if (uri.starts_with(std::string(page_origin) + "/") && path) {
    if (auto served = self->context_.assets.serve(path); served) file = std::move(*served);
  }
  if (file) {
    finish(request, 200, "OK", std::string(file->content_type).c_str(), file->body, false);
  } else {
    finish(request, 404, "Not Found", "text/plain", {}, false);
  }
}

std::optional<nlohmann::json> WebWindow::bridge_message(WebKitURISchemeRequest* request) const {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const std::optional<std::string> body =
      method && std::string_view(method) == "POST" ? read_call_body(request) : std::nullopt;
  nlohmann::json message = body ? nlohmann::json::parse(*body, nullptr, false) : nlohmann::json();
  // Only the bridge's world knows the key: anything else that posts here is no caller of the program's.
  if (!message.is_object() || !message.contains("key") || message["key"] != call_key_) {
    refuse_call(request, "not a call of the bridge");
    return std::nullopt;
  }
  return message;
}

void WebWindow::on_events_wanted(WebKitURISchemeRequest* request) {
  if (!bridge_message(request)) return;
  // One page waits at a time: one that waited before has gone (a page that loads anew) or asks again.
  if (event_wait_) finish_events(std::exchange(event_wait_, {}).get(), {});
  if (events_.empty()) {
    event_wait_ = ObjectRef<WebKitURISchemeRequest>::share(request);
  } else {
    finish_events(request, std::exchange(events_, {}));
  }
}

void WebWindow::finish_events(WebKitURISchemeRequest* request, const std::deque<std::string>& events) {
  std::string list = "[";
  for (const std::string& event : events) {
    if (list.size() > 1) list += ',';
    list += event;
  }
  list += ']';
  finish(request, 200, "OK", "application/json", bytes_of(list), true);
}

void WebWindow::on_call(WebKitURISchemeRequest* request) {
  std::optional<nlohmann::json> held = bridge_message(request);
  if (!held) return;
  nlohmann::json& message = *held;
  if (!message.contains("cmd") || !message["cmd"].is_string()) {
    refuse_call(request, "a call needs a command name");
    return;
  }

  // The answer is given on the UI thread, but the command's own copy of it may be the last to go, on the
  // runtime's thread that ran the command. The request is the web engine's object, made for its UI thread
  // alone: whoever holds it last hands it back to that thread to be let go of.
  const UiThread ui = ui_;
  const std::shared_ptr<SchemeRequest> pending(
      new SchemeRequest(SchemeRequest::share(request)),
      [ui](SchemeRequest* held) { ui.run([held] { delete held; }); });

  // Answers and events may come from any thread, also after the window has gone: they carry their own copy
  // of the UI thread's identity, the request what it needs to answer, and the events only a weak reference
  // to the window, which drops them once it has gone.
  auto respond = [pending, ui](app::CommandReply answer) {
    ui.run([pending, answer = std::move(answer)] {
      if (answer) {
        const std::string json =
            answer->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        finish(pending->get(), 200, "OK", "application/json", bytes_of(json), true);
      } else {
        refuse_call(pending->get(), answer.error());
      }
    });
  };
  auto emit = [window = anchor_.weak(), ui](std::string event, nlohmann::json payload) {
    ui.run([window, event = std::move(event),
            payload = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)] {
      if (const std::shared_ptr<WebWindow> live = window.lock()) live->emit(event, payload);
    });
  };
  // Local only when the frame that sent the call (as the bridge's own world reports it) and the window's page
  // are both the program's own: a frame of any other origin is a remote caller.
  const auto frame = message.find("frame");
  const bool local = page_is_local() && frame != message.end() && frame->is_string() &&
                     local_address(frame->get<std::string>());
  handlers_.page_call(PageCall{message["cmd"].get<std::string>(),
                               message.value("args", nlohmann::json::object()), label_, label_, local,
                               std::move(respond), std::move(emit)});
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The page stays on the program's own origin: anything else is refused.
  if (uri && local_address(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  return self->handlers_.close_requested && self->handlers_.close_requested(self->label_) ? TRUE : FALSE;
}

void WebWindow::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  const Owned<WebKitApplicationInfo, webkit_application_info_unref> info(webkit_application_info_new());
  webkit_application_info_set_name(info.get(), "Brindlemoor");
  webkit_automation_session_set_application_info(session, info.get());
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
}

WebKitWebView* WebWindow::on_automation_view(WebKitAutomationSession*, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  self->ensure_page();
  return self->view_.get();
}

}  // namespace brindlemoor::shell::gtk
