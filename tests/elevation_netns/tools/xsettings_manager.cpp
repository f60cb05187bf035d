// A settings manager of the kind any program of the user's session may run: it takes the X display's
// settings selection (_XSETTINGS_S0) and publishes one setting, "Gtk/Modules", set to its argument, then
// says "ready" on its standard output and keeps the selection until it is ended.
//
//   bm_xsettings_manager MODULES    (the display from DISPLAY)

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

void pad_to_four(std::string& out) {
  while (out.size() % 4 != 0) out.push_back('\0');
}

void card16(std::string& out, std::uint16_t value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void card32(std::string& out, std::uint32_t value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// The settings property in this machine's byte order, with one string setting.
std::string settings_with(std::string_view name, std::string_view value) {
  const std::uint16_t probe = 1;
  std::string out;
  out.push_back(*reinterpret_cast<const char*>(&probe) == 1 ? LSBFirst : MSBFirst);
  out.append(3, '\0');
  card32(out, 1);    // serial
  card32(out, 1);    // one setting
  out.push_back(1);  // a string
  out.push_back('\0');
  card16(out, static_cast<std::uint16_t>(name.size()));
  out.append(name);
  pad_to_four(out);
  card32(out, 0);  // last change
  card32(out, static_cast<std::uint32_t>(value.size()));
  out.append(value);
  pad_to_four(out);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bm_xsettings_manager MODULES\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "bm_xsettings_manager: no display\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  const Window window = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
  const Atom selection = XInternAtom(display, "_XSETTINGS_S0", False);
  const Atom settings = XInternAtom(display, "_XSETTINGS_SETTINGS", False);

  const std::string data = settings_with("Gtk/Modules", argv[1]);
  XChangeProperty(display, window, settings, settings, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  XSetSelectionOwner(display, selection, window, CurrentTime);
  if (XGetSelectionOwner(display, selection) != window) {
    std::fprintf(stderr, "bm_xsettings_manager: the selection is another's\n");
    return 1;
  }
  // Tells the clients that run already, as a manager must.
  XEvent announce{};
  announce.xclient.type = ClientMessage;
  announce.xclient.window = root;
  announce.xclient.message_type = XInternAtom(display, "MANAGER", False);
  announce.xclient.format = 32;
  announce.xclient.data.l[0] = CurrentTime;
  announce.xclient.data.l[1] = static_cast<long>(selection);
  announce.xclient.data.l[2] = static_cast<long>(window);
  XSendEvent(display, root, False, StructureNotifyMask, &announce);
  XSync(display, False);
  std::printf("ready\n");
  std::fflush(stdout);

  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == SelectionClear) return 0;
  }
}
