/*
 * Prepares the three windows at start-up, then leaves the overlays' visibility to a detached
 * watcher thread. The set-up hook checks the windows, gives both overlays an owner and styles,
 * places the Prime overlay and starts the thread. That thread opens its own X connection and wraps
 * it, with the shell's windows, in one access object for the watcher. Each round has to begin with
 * the window query, which stores the minimap's handle and clears the foreground window that the
 * two front checks share.
 */
#include "app/window_setup.h"

#include <iostream>
#include <thread>

#include "app/overlay_preferences.h"
#include "app/overlay_rules.h"
#include "app/overlay_watcher.h"
#include "app/placement.h"
#include "platform/edge_failure.h"
#include "platform/gtk_window_styles.h"
#include "platform/x11_desktop.h"

namespace app {

namespace {

// The watcher's view of the windows: one shell query per round answered by
// the main thread, and the desktop's foreground window over the watcher's own
// X connection, read once per round for both checks that need it. Show and
// hide requests are not waited for.
class ShellOverlayWindows final : public OverlayWindowAccess {
 public:
  ShellOverlayWindows(shell::AppHandle app, shell::Window minimap, shell::Window overlay,
                      std::unique_ptr<platform::X11Desktop> desktop)
      : app_(std::move(app)), minimap_(std::move(minimap)), overlay_(std::move(overlay)), desktop_(std::move(desktop)) {}

  // Starts a round. An unanswered query or an absent window gives nullopt, and the handle and
  // foreground window of the round before then stay as they were.
  std::optional<DashboardState> query_windows() override {
    // The answers are read by index below, so the order of these labels matters: 0 is the
    // dashboard, 1 the minimap.
    const auto states = app_.window_states({"main", "minimap", "prime-overlay"});
    if (!states) return std::nullopt;
    for (const auto& state : states.value()) {
      if (!state) return std::nullopt;
    }
    const shell::WindowState& main = *states.value()[0];
    minimap_handle_ = states.value()[1]->native_handle;
    foreground_.reset();
    return DashboardState{main.visible, main.minimized};
  }

  // Both sides must be known before they are compared, so an unset handle never matches an unset
  // foreground window.
  bool minimap_in_front() override {
    const auto foreground = this_rounds_foreground();
    return minimap_handle_ && foreground && *foreground == *minimap_handle_;
  }

  bool game_in_front() override {
    const auto foreground = this_rounds_foreground();
    return foreground && window_is_game(*desktop_, *foreground);
  }

  void request_visible(OverlayWindow window, bool visible) override {
    const shell::Window& target = window == OverlayWindow::minimap ? minimap_ : overlay_;
    if (visible) {
      // The window manager minimises an owner's overlays with it; an overlay
      // shown while still marked minimised would come up minimised and take
      // the dashboard down again.
      target.unminimize();
      target.show();
    } else {
      target.hide();
    }
  }

 private:
  shell::AppHandle app_;
  shell::Window minimap_, overlay_;
  std::unique_ptr<platform::X11Desktop> desktop_;
  // The foreground window as this round read it; the outer level is unset
  // until the round reads it.
  std::optional<std::optional<platform::WindowId>> foreground_;
  // Set by the last complete query, for minimap_in_front to compare with.
  std::optional<unsigned long> minimap_handle_;

  // A read that finds no foreground window is kept as well: the outer level is then set and the
  // inner one empty, so the round's second check does not ask the desktop again.
  std::optional<platform::WindowId> this_rounds_foreground() {
    if (!foreground_) foreground_ = desktop_->foreground_window();
    return *foreground_;
  }
};

// Takes both arguments by value, since the set-up hook that starts the thread returns while it
// runs.
void run_overlay_watcher(shell::AppHandle app, std::shared_ptr<const std::atomic<bool>> prime_overlay_enabled) {
  platform::run_guarded("overlay watcher", [&] {
    auto desktop = platform::X11Desktop::open();
    if (!desktop) {
      std::cerr << "overlay watcher: the X display cannot be reached; overlays stay as they are\n";
      return;
    }
    auto windows = shell_overlay_windows(app, std::move(desktop));
    if (!windows) return;
    OverlayVisibilityWatcher watcher(std::move(windows), std::move(prime_overlay_enabled));
    watcher.run();
  });
}

[[noreturn]] void stop_program(const std::string& message) {
  std::cerr << message << std::endl;
  shell::end_process(101);
}

}  // namespace

// Looks up the two overlays only; query_windows asks for the dashboard by its label.
std::unique_ptr<OverlayWindowAccess> shell_overlay_windows(const shell::AppHandle& app,
                                                           std::unique_ptr<platform::X11Desktop> desktop) {
  auto minimap = app.get_window("minimap");
  auto overlay = app.get_window("prime-overlay");
  if (!minimap || !overlay) return nullptr;
  return std::make_unique<ShellOverlayWindows>(app, std::move(*minimap), std::move(*overlay), std::move(desktop));
}

std::optional<std::string> setup_hook(const shell::AppHandle& app) {
  auto main = app.get_window("main");
  if (!main) stop_program("main window missing");
  auto minimap = app.get_window("minimap");
  if (!minimap) stop_program("minimap window missing");
  auto overlay = app.get_window("prime-overlay");
  if (!overlay) stop_program("prime overlay window missing");

  // All three handles are checked before the first style is set, so a failure here leaves no
  // window half prepared.
  for (const shell::Window* window : {&*main, &*minimap, &*overlay}) {
    if (auto handle = window->native_handle(); !handle) return handle.error();
  }
  platform::set_owner(minimap->gtk_window(), main->gtk_window());
  platform::set_no_activate(minimap->gtk_window());
  platform::set_owner(overlay->gtk_window(), main->gtk_window());
  platform::set_no_activate(overlay->gtk_window());
  platform::set_click_through(overlay->gtk_window());

  // The thread gets a share in the flag's ownership, which keeps it alive for as long as the
  // watcher reads it.
  std::shared_ptr<const std::atomic<bool>> flag = app.state<OverlayPreferences>()->prime_overlay_enabled;
  place_prime_overlay(app);  // on failure the overlay keeps the place it was created at

  // The std::thread constructor throws system_error when no thread can be started.
  try {
    std::thread(run_overlay_watcher, app, std::move(flag)).detach();
  } catch (const std::system_error& e) {
    stop_program(std::string("failed to start the overlay watcher: ") + e.what());
  }
  return std::nullopt;
}

std::optional<std::string> place_prime_overlay(const shell::AppHandle& app) {
  auto main = app.get_window("main");
  if (!main) return "main window missing";
  auto overlay = app.get_window("prime-overlay");
  if (!overlay) return "prime overlay window missing";
  const auto monitor = main->current_monitor();
  // Two separate failures: the shell could not answer, or it answered that there is no current
  // monitor.
  if (!monitor) return monitor.error();
  if (!monitor.value()) return "current monitor unavailable";
  const auto size = overlay->outer_size();
  if (!size) return size.error();
  const shell::Monitor& m = *monitor.value();
  const auto position =
      prime_overlay_position(MonitorGeometry{m.position.x, m.position.y, static_cast<std::uint32_t>(m.size.width),
                                             m.scale_factor},
                             static_cast<std::uint32_t>(size.value().width));
  overlay->set_position({position.x, position.y});
  return std::nullopt;
}

}  // namespace app
