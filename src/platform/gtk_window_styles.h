#pragma once

#include <optional>

#include "platform/x11_desktop.h"

using GtkWindow = struct _GtkWindow;

namespace platform {

// The X11 window of a realized GTK window; nullopt when the window is not
// realized yet or does not live on an X11 display.
std::optional<WindowId> x11_window_of(GtkWindow* window);

// Makes `owner` the owner of `window`: the window manager keeps `window`
// above its owner and minimises it with the owner (WM_TRANSIENT_FOR).
void set_owner(GtkWindow* window, GtkWindow* owner);

// The window never takes the keyboard focus, neither when it is mapped nor
// when it is clicked.
void set_no_activate(GtkWindow* window);

// Pointer events pass through the window to whatever lies below it (an empty
// input shape). Works before and after the window is realized.
void set_click_through(GtkWindow* window);

}  // namespace platform
