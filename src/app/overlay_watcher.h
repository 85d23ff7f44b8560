#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

namespace app {

enum class OverlayWindow { minimap, prime_overlay };

// The dashboard's state as the round's one window query reads it; a part
// that could not be read is nullopt.
struct DashboardState {
  std::optional<bool> visible;
  std::optional<bool> minimized;
};

// What the overlay watcher asks of the windows in each round, in the order
// in which it asks. Failed queries answer nullopt or false; failed requests
// are dropped.
class OverlayWindowAccess {
 public:
  virtual ~OverlayWindowAccess() = default;
  // Looks up "main", "minimap" and "prime-overlay" and reads what the round
  // needs of them, in one query answered by the main thread (each one waits
  // for it, so a round asks once); nullopt when one of them is gone.
  virtual std::optional<DashboardState> query_windows() = 0;
  // Whether "minimap" (as this round's query found it) is the foreground window.
  virtual bool minimap_in_front() = 0;
  // Whether the game's window is the foreground window.
  virtual bool game_in_front() = 0;
  // Asks for "minimap" or "prime-overlay" to be shown or hidden, without waiting.
  virtual void request_visible(OverlayWindow window, bool visible) = 0;
};

// Keeps "minimap" on screen while the dashboard is usable (visible and not
// minimised) and the game or the minimap is in front, and "prime-overlay"
// under the same condition while its flag is on. A request goes out for both
// windows in the first round and afterwards only when a wanted state changes.
class OverlayVisibilityWatcher {
 public:
  static constexpr std::chrono::milliseconds round_interval{250};

  OverlayVisibilityWatcher(std::unique_ptr<OverlayWindowAccess> windows,
                           std::shared_ptr<const std::atomic<bool>> prime_overlay_enabled);

  // One round of checks and requests. False when a window is gone: the
  // watcher is then done.
  bool tick();

  // The thread's body: sleeps a round interval before every round and
  // returns when a window is gone.
  void run();

 private:
  enum class Requested { undecided, shown, hidden };
  void request(OverlayWindow window, Requested& remembered, bool visible);

  std::unique_ptr<OverlayWindowAccess> windows_;
  std::shared_ptr<const std::atomic<bool>> prime_overlay_enabled_;
  Requested minimap_ = Requested::undecided;
  Requested prime_overlay_ = Requested::undecided;
};

}  // namespace app
