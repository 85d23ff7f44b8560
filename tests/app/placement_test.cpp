/*
 * Pins down the arithmetic that places the Prime overlay near a monitor's top right corner. The x
 * value is the monitor's x plus the room left beside the overlay, less 120 unscaled pixels; y is
 * the monitor's y plus 90 times the scale, rounded. The extreme rows fix where values saturate and
 * where they wrap in 32 bits.
 */
#include "app/placement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace app {
namespace {

constexpr auto i32_min = std::numeric_limits<std::int32_t>::min();
constexpr auto i32_max = std::numeric_limits<std::int32_t>::max();
constexpr auto u32_max = std::numeric_limits<std::uint32_t>::max();
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

TEST(PrimeOverlayPlacement, Table) {
  struct Case {
    const char* name;
    MonitorGeometry monitor;
    std::uint32_t overlay_width;
    PhysicalPosition expected;
  };
  // The room never goes below zero: a 500-pixel overlay on a 300-pixel monitor at x 100 gives 100
  // + 0 - 120 = -20. The offset saturates before the monitor's y is added and the sum then wraps,
  // so 10 plus the 32-bit maximum ends at the minimum plus 9.
  const Case cases[] = {
      {"scale 1.0", {0, 0, 1920, 1.0}, 340, {1460, 90}},
      {"scale 1.5", {0, 0, 1920, 1.5}, 510, {1290, 135}},
      {"scale 1.25 rounds 112.5 up", {0, 0, 1920, 1.25}, 340, {1460, 113}},
      {"monitor left of the primary", {-1920, 0, 1920, 1.0}, 340, {-460, 90}},
      {"monitor above the primary", {0, -1080, 1920, 1.0}, 340, {1460, -990}},
      {"overlay wider than the monitor", {100, 0, 300, 1.0}, 500, {-20, 90}},
      {"overlay exactly as wide", {0, 0, 340, 1.0}, 340, {-120, 90}},
      {"NaN scale", {0, 50, 1920, nan}, 340, {1460, 50}},
      {"huge scale saturates", {0, 0, 1920, 1e300}, 340, {1460, i32_max}},
      {"infinite scale saturates", {0, 0, 1920, inf}, 340, {1460, i32_max}},
      {"negative infinite scale", {0, 0, 1920, -inf}, 340, {1460, i32_min}},
      {"negative scale rounds away from zero", {0, 0, 1920, -1.25}, 340, {1460, -113}},
      {"saturated offset wraps with the monitor y", {0, 10, 1920, 1e300}, 340,
       {1460, i32_min + 9}},
      {"x wraps below the 32-bit minimum", {i32_min, 0, 0, 1.0}, 0, {i32_max - 119, 90}},
      {"room beyond the signed range wraps", {0, 0, u32_max, 1.0}, 0, {-121, 90}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prime_overlay_position(c.monitor, c.overlay_width), c.expected) << c.name;
  }
}

TEST(PrimeOverlayPlacement, TopOffsetRoundsHalfAwayFromZeroAndSaturates) {
  EXPECT_EQ(scaled_top_offset(1.0), 90);
  EXPECT_EQ(scaled_top_offset(0.0), 0);
  EXPECT_EQ(scaled_top_offset(1.25), 113);
  EXPECT_EQ(scaled_top_offset(1.75), 158);  // 157.5
  EXPECT_EQ(scaled_top_offset(-1.75), -158);
  EXPECT_EQ(scaled_top_offset(nan), 0);
  EXPECT_EQ(scaled_top_offset(-nan), 0);
  // Ninety times this scale is about twice the 32-bit maximum.
  EXPECT_EQ(scaled_top_offset(2147483647.0 / 90.0 * 2), i32_max);
  EXPECT_EQ(scaled_top_offset(-1e20), i32_min);
}

}  // namespace
}  // namespace app
