#pragma once
#include <atomic>
#include <memory>

namespace app {

// Whether the user wants the Prime overlay. Off at every start and kept only
// in memory: the front end sends the stored choice after start.
struct OverlayPreferences {
  std::shared_ptr<std::atomic<bool>> prime_overlay_enabled = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace app
