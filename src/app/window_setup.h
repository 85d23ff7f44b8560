#pragma once
// What the window records cannot say: the overlays' owner and styles, the
// Prime overlay's place, and the watcher that shows the overlays only over
// the game.

#include <memory>
#include <optional>
#include <string>

#include "app/overlay_watcher.h"
#include "platform/x11_desktop.h"
#include "shell/shell.h"

namespace app {

// The shell's set-up hook; runs once on the main thread after the three
// windows exist. A missing window stops the program; a window without a
// native window answers the shell's error.
std::optional<std::string> setup_hook(const shell::AppHandle& app);

// Moves "prime-overlay" so its right edge stands 120 physical pixels in from
// the right edge of the dashboard's monitor and its top 90 logical pixels
// below the monitor's top. Answers an error text when it cannot.
std::optional<std::string> place_prime_overlay(const shell::AppHandle& app);

// The overlay watcher's view of the shell's windows, with `desktop` (opened
// on the watcher's thread) for the foreground window; nullptr when an overlay
// window is gone. Call it off the main thread.
std::unique_ptr<OverlayWindowAccess> shell_overlay_windows(const shell::AppHandle& app,
                                                           std::unique_ptr<platform::X11Desktop> desktop);

}  // namespace app
