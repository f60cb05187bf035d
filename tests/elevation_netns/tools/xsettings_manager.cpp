// A settings manager of the kind any program of the user's session may run: it takes the X display's
// settings selection (_XSETTINGS_S0) and publishes one setting, then says "ready" on its standard output and
// keeps the selection until it is ended.
//
//   bm_xsettings_manager MODULES          "Gtk/Modules" set to MODULES
//   bm_xsettings_manager --dpi NOW LATER  "Xft/DPI" at NOW dots per inch, and at LATER once it gets SIGUSR1,
//                                         as a desktop's text-size setting changes it; says "changed" then
//
// (the display from DISPLAY)

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>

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

// The settings property in this machine's byte order, with one setting: a string or an integer.
std::string settings_with(std::uint32_t serial, std::string_view name,
                          const std::variant<std::string, std::int32_t>& value) {
  const std::uint16_t probe = 1;
  std::string out;
  out.push_back(*reinterpret_cast<const char*>(&probe) == 1 ? LSBFirst : MSBFirst);
  out.append(3, '\0');
  card32(out, serial);
  card32(out, 1);  // one setting
  const auto* text = std::get_if<std::string>(&value);
  out.push_back(text ? 1 : 0);  // a string or an integer
  out.push_back('\0');
  card16(out, static_cast<std::uint16_t>(name.size()));
  out.append(name);
  pad_to_four(out);
  card32(out, serial);  // last change
  if (text) {
    card32(out, static_cast<std::uint32_t>(text->size()));
    out.append(*text);
    pad_to_four(out);
  } else {
    card32(out, static_cast<std::uint32_t>(std::get<std::int32_t>(value)));
  }
  return out;
}

// Xft/DPI counts in 1024ths of a dot per inch.
std::int32_t xft_dpi(const char* dots_per_inch) {
  return static_cast<std::int32_t>(std::stoi(dots_per_inch) * 1024);
}

}  // namespace

int main(int argc, char** argv) {
  const bool dpi = argc == 4 && std::string_view(argv[1]) == "--dpi";
  if (argc != 2 && !dpi) {
    std::fprintf(stderr, "usage: bm_xsettings_manager MODULES | --dpi NOW LATER\n");
    return 2;
  }
  // SIGUSR1 is read from a descriptor beside the display's, never delivered as a signal.
  sigset_t later_signal;
  sigemptyset(&later_signal);
  sigaddset(&later_signal, SIGUSR1);
  sigprocmask(SIG_BLOCK, &later_signal, nullptr);
  const int later_fd = signalfd(-1, &later_signal, SFD_CLOEXEC);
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
  const auto publish = [&](const std::string& data) {
    XChangeProperty(display, window, settings, settings, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  };

  publish(dpi ? settings_with(1, "Xft/DPI", xft_dpi(argv[2])) : settings_with(1, "Gtk/Modules", argv[1]));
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
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == SelectionClear) return 0;
    }
    pollfd ready[2] = {{ConnectionNumber(display), POLLIN, 0}, {later_fd, POLLIN, 0}};
    if (poll(ready, 2, -1) < 0) continue;
    if ((ready[1].revents & POLLIN) == 0) continue;
    signalfd_siginfo got{};
    if (read(later_fd, &got, sizeof got) != static_cast<ssize_t>(sizeof got) || !dpi) continue;
    publish(settings_with(2, "Xft/DPI", xft_dpi(argv[3])));
    XSync(display, False);
    std::printf("changed\n");
    std::fflush(stdout);
  }
}
