/*
 * Polls the windows on a fixed interval, works out which overlays should be visible, and sends a
 * request only where that differs from the last one remembered.
 */
#include "app/overlay_watcher.h"

#include <thread>

namespace app {

OverlayVisibilityWatcher::OverlayVisibilityWatcher(
    std::unique_ptr<OverlayWindowAccess> windows,
    std::shared_ptr<const std::atomic<bool>> prime_overlay_enabled)
    : windows_(std::move(windows)), prime_overlay_enabled_(std::move(prime_overlay_enabled)) {}

void OverlayVisibilityWatcher::request(OverlayWindow window, Requested& remembered,
                                       bool visible) {
  const Requested wanted = visible ? Requested::shown : Requested::hidden;
  // Undecided equals neither state, so the first round sends a request even for a window that
  // should be hidden.
  if (remembered == wanted) return;
  windows_->request_visible(window, visible);
  remembered = wanted;  // remembered even when the request fails
}

bool OverlayVisibilityWatcher::tick() {
  const std::optional<DashboardState> dashboard = windows_->query_windows();
  if (!dashboard) return false;
  // An empty optional equals neither true nor false, so a part that could not be read makes the
  // dashboard unusable.
  const bool usable = dashboard->visible == true && dashboard->minimized == false;
  const bool minimap_in_front = windows_->minimap_in_front();
  const bool game_in_front = windows_->game_in_front();  // asked even when main is not usable
  const bool minimap_wanted = usable && (minimap_in_front || game_in_front);

  request(OverlayWindow::minimap, minimap_, minimap_wanted);
  if (minimap_wanted) {
    request(OverlayWindow::prime_overlay, prime_overlay_,
            prime_overlay_enabled_->load(std::memory_order_relaxed));
  } else {
    request(OverlayWindow::prime_overlay, prime_overlay_, false);
  }
  return true;
}

void OverlayVisibilityWatcher::run() {
  do {
    std::this_thread::sleep_for(round_interval);
  } while (tick());
}

}  // namespace app
