#pragma once

// What the proximity service says about each player: how loud (gain, 0 to
// 1) and from which side (pan, -1 left to 1 right) that player is heard.

#include <map>
#include <string>

namespace voice {

struct Proximity {
  float gain = 0.0f;
  float pan = 0.0f;
  friend bool operator==(const Proximity&, const Proximity&) = default;
};

// Player alias (the voice server's user name) to its proximity.
using ProximityMap = std::map<std::string, Proximity, std::less<>>;

}  // namespace voice
