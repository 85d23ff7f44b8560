#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "platform/wakeup.h"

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

  // Returns when a key may have gone down or up since the last all_down, when
  // `wake` is signalled, or at the latest after `poll_interval`. A source that
  // learns of key changes returns on them only (and on `wake`), so a reader
  // that nobody types at sleeps; this one cannot tell and waits the interval.
  virtual void wait_for_change(const Wakeup& wake, std::chrono::milliseconds poll_interval) {
    wake.wait(-1, poll_interval);
  }
};

}  // namespace platform
