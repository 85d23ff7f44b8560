#pragma once

#include <cstdint>
#include <span>

namespace platform {

// Keys are named by Windows virtual-key codes throughout the program
// (17 = Control, 86 = V, 112 = F1, ...).
using VirtualKey = std::int32_t;

// Where the push-to-talk observer reads the keyboard from.
class KeyStateSource {
 public:
  virtual ~KeyStateSource() = default;
  // True when every key of `keys` is down now. The keys are looked at in
  // order and the look stops at the first key that is up.
  virtual bool all_down(std::span<const VirtualKey> keys) = 0;
};

}  // namespace platform
