/*
 * Thin window operations over the caller's X11 desktop: one tests the foreground window before
 * minimising it, the other restores a window before raising it.
 */
#include "app/raise_window.h"

#include "app/overlay_rules.h"

namespace app {

bool minimise_game_in_front(platform::X11Desktop& desktop) {
  const auto window = desktop.foreground_window();
  if (!window || !window_is_game(desktop, *window)) return false;
  desktop.minimise(*window);
  return true;
}

void restore_and_activate(platform::X11Desktop& desktop, platform::WindowId window) {
  desktop.restore(window);
  desktop.bring_to_front(window);
}

}  // namespace app
