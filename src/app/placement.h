#pragma once

#include <cstdint>

namespace app {

// What the placement needs of a monitor, in physical pixels.
struct MonitorGeometry {
  std::int32_t x = 0;  // relative to the primary monitor's top left corner
  std::int32_t y = 0;
  std::uint32_t width = 0;
  double scale_factor = 1.0;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

// The Prime overlay's right edge stands this many physical pixels left of
// the monitor's right edge...
inline constexpr std::int32_t prime_overlay_right_margin = 120;
// ...and its top this many logical pixels below the monitor's top.
inline constexpr double prime_overlay_top_offset = 90.0;

// 90 logical pixels in physical ones: rounded half away from zero, saturated
// to the 32-bit range; a NaN scale factor gives 0.
std::int32_t scaled_top_offset(double scale_factor);

// Where the Prime overlay's outer top left corner goes. An overlay wider than
// the monitor lands at the monitor's x minus the margin. The sums wrap around
// in 32 bits as two's-complement numbers do.
PhysicalPosition prime_overlay_position(const MonitorGeometry& monitor,
                                        std::uint32_t overlay_outer_width);

}  // namespace app
