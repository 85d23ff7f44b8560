/*
 * Turns a monitor's geometry and the overlay's outer width into a top left corner. The right
 * margin is applied unscaled, while the top offset goes through the scale factor first.
 */
#include "app/placement.h"

#include <cmath>
#include <limits>

namespace app {

std::int32_t scaled_top_offset(double scale_factor) {
  const double offset = std::round(scale_factor * prime_overlay_top_offset);
  if (std::isnan(offset)) return 0;
  constexpr auto lowest = std::numeric_limits<std::int32_t>::min();
  constexpr auto highest = std::numeric_limits<std::int32_t>::max();
  // The limits are compared as doubles because casting an out-of-range double to an integer is
  // undefined behaviour.
  if (offset <= static_cast<double>(lowest)) return lowest;
  if (offset >= static_cast<double>(highest)) return highest;
  return static_cast<std::int32_t>(offset);
}

PhysicalPosition prime_overlay_position(const MonitorGeometry& monitor,
                                        std::uint32_t overlay_outer_width) {
  // For a monitor at x 0, 1920 wide, and an overlay 340 wide, room is 1580 and x becomes 1460.
  const std::uint32_t room =
      monitor.width > overlay_outer_width ? monitor.width - overlay_outer_width : 0;
  // Unsigned arithmetic wraps without undefined behaviour; the conversion
  // back to signed is two's complement.
  const std::uint32_t x = static_cast<std::uint32_t>(monitor.x) -
                          static_cast<std::uint32_t>(prime_overlay_right_margin) + room;
  const std::uint32_t y = static_cast<std::uint32_t>(monitor.y) +
                          static_cast<std::uint32_t>(scaled_top_offset(monitor.scale_factor));
  return {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
}

}  // namespace app
