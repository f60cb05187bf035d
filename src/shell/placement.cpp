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

Placement compute_placement(const Monitor& monitor, std::optional<app::ScreenPoint> anchor, double height) {
  const double s = monitor.scale;
  const double h = height * s;
  const double w = popup_width * s;
  const double m = popup_margin * s;
  const double left = monitor.work_left;
  const double top = monitor.work_top;

  double x = left + monitor.work_width - w - m;
  double y = top + monitor.work_height - h - m;
  if (anchor) {
    // Comparisons with NaN are false: a coordinate that is not a number moves nothing.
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
