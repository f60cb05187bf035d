#include "shell/placement.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace brindlemoor::shell {

namespace {

template <class Int>
Int saturate(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);  // halves go away from zero
  if (rounded <= static_cast<double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
  if (rounded >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
  return static_cast<Int>(rounded);
}

}  // namespace

std::uint32_t to_physical_size(double value) {
  return saturate<std::uint32_t>(value);
}

std::int32_t to_physical_position(double value) {
  return saturate<std::int32_t>(value);
}

Placement compute_placement(const Monitor& monitor, std::optional<app::ScreenPoint> anchor, double height,
                            double zoom) {
  const double s = monitor.scale;
  const double m = popup_margin * s;
  const double left = monitor.work_left;
  const double top = monitor.work_top;
  const double right = left + monitor.work_width;
  const double bottom = top + monitor.work_height;
  // Never wider or taller than the work area less the margins: the page scrolls what does not fit, and the
  // popup's top, where its switch is, stays on screen whatever the screen's size or the text's. Large text
  // on a narrow screen would otherwise push the switch and the right-hand buttons off its edge.
  const double w = std::min(popup_width * s * zoom, std::max(0.0, right - left - 2 * m));
  const double h = std::min(height * s * zoom, std::max(0.0, bottom - top - 2 * m));

  // The bottom-right corner: next to a taskbar at the bottom or on the right.
  double x = right - w - m;
  double y = bottom - h - m;
  // Kept inside the work area by the margin; on a work area too small for the popup the top-left wins.
  const auto inside = [](double value, double low, double high) {
    return std::max(low, std::min(value, high));
  };

  if (anchor && !std::isnan(anchor->x) && !std::isnan(anchor->y)) {
    // Trays sit anywhere on a Linux panel: the popup opens next to the icon. A panel on the left or right
    // edge (the icon beside the work area) puts it beside the panel at the icon's height; otherwise it is
    // centred on the icon and stands against the top or bottom edge, whichever is nearer the icon.
    if (anchor->x < left || anchor->x >= right) {
      if (anchor->x < left) x = left + m;
      y = inside(anchor->y - h / 2, top + m, bottom - h - m);
    } else {
      x = inside(anchor->x - w / 2, left + m, right - w - m);
      if (anchor->y - top < bottom - anchor->y) y = top + m;
    }
  } else if (anchor) {
    // A coordinate that is not a number moves nothing: the corner of a taskbar at the bottom-right, or at
    // the top or left when the other coordinate says so (comparisons with NaN are false).
    if (anchor->y < top) y = top + m;
    if (anchor->x < left) x = left + m;
  } else if (monitor.work_top > monitor.top) {
    y = top + m;
  }
  return Placement{to_physical_size(w), to_physical_size(h), to_physical_position(x),
                   to_physical_position(y)};
}

double clamp_popup_height(double height) {
  if (height < app::PopupState::min_height) return app::PopupState::min_height;
  if (height > app::PopupState::max_height) return app::PopupState::max_height;
  return height;
}

}  // namespace brindlemoor::shell
