/*
 * Lists the windows an X display shows at the moment, for tests to look at. XDisplay opens one
 * connection, looks up the atoms it needs, and sets, once per process, an error handler that drops
 * every X error, so each query decides by its own return value. shown_windows walks the window
 * tree depth-first from the root, keeping each viewable window with its root-relative place,
 * title, instance name, window type and override-redirect flag. geometry answers the same for one
 * window id. Connection holds the display and the atoms, and closes the display when the XDisplay
 * goes.
 */
#include "x_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <mutex>
#include <stdexcept>

namespace brindlemoor::shell::testing {

namespace {

// Windows come and go while the test looks at them: a request about one that has just gone fails with
// BadWindow, which Xlib's default handler turns into the end of the process. Every call here checks its
// own result instead.
int ignore_error(Display*, XErrorEvent*) {
  return 0;
}

}  // namespace

struct XDisplay::Connection {
  Display* display = nullptr;
  ::Window root = 0;
  Atom net_wm_name = 0;
  Atom utf8_string = 0;
  Atom net_wm_window_type = 0;

  ~Connection() {
    if (display) XCloseDisplay(display);
  }

  // The property as bytes of 8-bit items; "" when the window has none or has gone.
  std::string text_property(::Window window, Atom property, Atom type) const {
    Atom actual = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::string text;
    // The length counts 32-bit units, so at most 4096 bytes are read and a longer property is cut
    // there; a property of another type or format gives "".
    if (XGetWindowProperty(display, window, property, 0, 1024, False, type, &actual, &format, &items, &after,
                           &data) == Success &&
        data && actual == type && format == 8) {
      text.assign(reinterpret_cast<const char*>(data), items);
    }
    if (data) XFree(data);
    return text;
  }

  std::string name(::Window window) const {
    std::string name = text_property(window, net_wm_name, utf8_string);
    // The UTF-8 _NET_WM_NAME comes first; the older WM_NAME is read only when that is empty, so a
    // window with neither gives "".
    return name.empty() ? text_property(window, XA_WM_NAME, XA_STRING) : name;
  }

  std::string instance(::Window window) const {
    XClassHint hint{};
    std::string instance;
    // Xlib allocates both strings, so each is freed with XFree; res_name is copied into the
    // std::string before it is freed.
    if (XGetClassHint(display, window, &hint)) {
      if (hint.res_name) instance = hint.res_name;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    return instance;
  }

  std::string type(::Window window) const {
    Atom actual = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::string type;
    // Only the first atom of the type list is read. For example, "_NET_WM_WINDOW_TYPE_DIALOG"
    // comes back as "DIALOG", and a window without the property gives "".
    if (XGetWindowProperty(display, window, net_wm_window_type, 0, 1, False, XA_ATOM, &actual, &format,
                           &items, &after, &data) == Success &&
        data && actual == XA_ATOM && format == 32 && items == 1) {
      if (char* atom = XGetAtomName(display, *reinterpret_cast<Atom*>(data))) {
        type = atom;
        XFree(atom);
      }
    }
    if (data) XFree(data);
    constexpr std::string_view prefix = "_NET_WM_WINDOW_TYPE_";
    if (type.starts_with(prefix)) type.erase(0, prefix.size());
    return type;
  }

  std::optional<Geometry> geometry(::Window window, const XWindowAttributes& attributes) const {
    int x = 0, y = 0;
    ::Window child = 0;
    // Translating the window's own (0,0) into root coordinates gives its place on screen; width
    // and height come from the attributes already read. Nothing is returned when the window has
    // gone.
    if (!XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child)) return std::nullopt;
    return Geometry{x, y, attributes.width, attributes.height};
  }

  void walk(::Window parent, std::vector<ShownWindow>& found) const {
    ::Window root_return = 0, parent_return = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, parent, &root_return, &parent_return, &children, &count)) return;
    // The children are copied before XFree, so the recursion below does not rely on Xlib's buffer.
    // XQueryTree lists them bottom to top in stacking order, so `found` follows that order, each
    // window followed by its descendants.
    const std::vector<::Window> level(children, children + count);
    if (children) XFree(children);
    for (::Window window : level) {
      XWindowAttributes attributes{};
      // A window that is not viewable has no viewable children either.
      if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) continue;
      const std::optional<Geometry> place = geometry(window, attributes);
      if (!place) continue;
      found.push_back(ShownWindow{window, *place, name(window), instance(window), type(window),
                                  attributes.override_redirect != 0});
      walk(window, found);
    }
  }
};

XDisplay::XDisplay(const std::string& name) : x_(std::make_unique<Connection>()) {
  static std::once_flag handler;
  std::call_once(handler, [] { XSetErrorHandler(ignore_error); });
  x_->display = XOpenDisplay(name.c_str());
  if (!x_->display) throw std::runtime_error("cannot connect to the X display " + name);
  x_->root = DefaultRootWindow(x_->display);
  x_->net_wm_name = XInternAtom(x_->display, "_NET_WM_NAME", False);
  x_->utf8_string = XInternAtom(x_->display, "UTF8_STRING", False);
  x_->net_wm_window_type = XInternAtom(x_->display, "_NET_WM_WINDOW_TYPE", False);
}

XDisplay::~XDisplay() = default;

std::vector<ShownWindow> XDisplay::shown_windows() const {
  std::vector<ShownWindow> found;
  // The root itself is never in the list, only its viewable descendants.
  x_->walk(x_->root, found);
  return found;
}

std::optional<Geometry> XDisplay::geometry(unsigned long id) const {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(x_->display, id, &attributes)) return std::nullopt;
  return x_->geometry(id, attributes);
}

}  // namespace brindlemoor::shell::testing
