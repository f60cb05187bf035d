#pragma once
// Where the popup stands: 360 logical pixels wide, as high as the page, 12 logical pixels in from the edges
// of the work area: next to the tray icon's point when a click gave one, else in the corner next to the
// taskbar. Pure arithmetic in physical pixels; the toolkit layer converts to its
// own units at the end.

#include <cstdint>
#include <optional>

#include "app/shell.h"

namespace brindlemoor::shell {

inline constexpr double popup_width = 360.0;
inline constexpr double popup_margin = 12.0;

// A monitor as placement reads it, physical pixels.
struct Monitor {
  double scale = 1.0;
  std::int32_t work_left = 0;
  std::int32_t work_top = 0;
  std::uint32_t work_width = 0;
  std::uint32_t work_height = 0;
  // The top edge of the whole monitor: a work area that starts below it has the taskbar at the top.
  std::int32_t top = 0;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

struct Placement {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Placement&, const Placement&) = default;
};

// Nearest whole number, a half away from zero, saturated to the type; not-a-number gives 0.
std::uint32_t to_physical_size(double value);
std::int32_t to_physical_position(double value);

// `height` is the page's content height in CSS pixels, `zoom` the logical pixels per CSS pixel (the
// desktop's text size, which the web engine applies to the whole page: the popup grows with it, its margin
// does not); `anchor` the tray click point, if any. With an
// anchor the popup is centred on its x and stands against the top or bottom edge of the work area nearer to
// it; an anchor left or right of the work area (a vertical panel) puts it beside that edge, centred on the
// anchor's y. Either way it stays inside the work area by the margin: a page taller than the work area less
// the margins gets that height, its top on screen, and a popup that large text makes wider than the work
// area less the margins gets that width.
Placement compute_placement(const Monitor& monitor, std::optional<app::ScreenPoint> anchor, double height,
                            double zoom = 1.0);

// The height the page reported, kept between 100 and 900 logical pixels.
double clamp_popup_height(double height);

}  // namespace brindlemoor::shell
