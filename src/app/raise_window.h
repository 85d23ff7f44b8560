#pragma once

#include "platform/x11_desktop.h"

namespace app {

// Minimises the foreground window if its title is the game's. The window
// whose title was tested is the one minimised, even if the foreground
// changes in between. Answers whether it minimised one.
bool minimise_game_in_front(platform::X11Desktop& desktop);

// Un-minimises the window and brings it to the front with the keyboard focus.
void restore_and_activate(platform::X11Desktop& desktop, platform::WindowId window);

}  // namespace app
