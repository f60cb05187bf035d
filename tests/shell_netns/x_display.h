#pragma once
// The test's own connection to its X display, for looking at the windows on screen: their names, classes,
// types and places, all in one walk over the window tree instead of a tool started per window.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brindlemoor::shell::testing {

// A window's place and size in screen coordinates.
struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// A window that is viewable (mapped, and all its ancestors too).
struct ShownWindow {
  unsigned long id = 0;
  Geometry geometry;
  std::string name;      // _NET_WM_NAME, else WM_NAME
  std::string instance;  // the instance part of WM_CLASS
  std::string type;      // the first _NET_WM_WINDOW_TYPE without its prefix ("POPUP_MENU"), or ""
  bool override_redirect = false;
};

class XDisplay {
 public:
  // Connects to `name` (":5"); throws when it cannot.
  explicit XDisplay(const std::string& name);
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  // Every viewable window, parents before their children, each level bottom to top.
  std::vector<ShownWindow> shown_windows() const;
  // The place of one window; nullopt when it has gone.
  std::optional<Geometry> geometry(unsigned long id) const;

 private:
  struct Connection;
  std::unique_ptr<Connection> x_;
};

}  // namespace brindlemoor::shell::testing
