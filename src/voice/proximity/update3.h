#pragma once

// Reading the proximity service's update lines:
//   UPDATE3 <alias> <gain> <pan>, <alias> <gain> <pan>, ...
// Pure code, no locks and no I/O.

#include <optional>
#include <string_view>

#include "voice/proximity/proximity.h"

namespace voice {

// A number of an update entry as the service writes it: an optional sign,
// digits with an optional fraction and an optional exponent, or one of the
// words inf, infinity and nan in any case. Text beyond the range of a
// 32-bit float becomes an infinity or zero of its sign. Nothing for any other
// text (hexadecimal, "nan(...)", a doubled sign, white space).
std::optional<float> parse_f32(std::string_view text);

// The map of an update line (already received as UTF-8), or nothing when the
// trimmed line does not begin with "UPDATE3". Entries are separated by
// commas; an entry is exactly three white-space separated tokens (alias,
// gain, pan); other entries are skipped, as is one whose gain or pan is not
// a number (NaN included, so no entry can turn the mix into NaN). Gains are
// clamped to 0..1, pans to -1..1; a later entry for an alias replaces an
// earlier one. An update without entries gives an empty map.
std::optional<ProximityMap> parse_update3(std::string_view line);

}  // namespace voice
