#pragma once
// What the window records cannot say: the overlays' owner and styles, the
// Prime overlay's place, and the watcher that shows the overlays only over
// the game.

#include <optional>
#include <string>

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

}  // namespace app
