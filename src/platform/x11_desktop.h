#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

using Display = struct _XDisplay;
struct xcb_connection_t;

namespace platform {

// An X11 window id (XID).
using WindowId = unsigned long;

// Makes Xlib safe for several threads. Call it before any other Xlib or GTK
// call; later calls do nothing. Each connection is still used by one thread.
void init_xlib_threads();

// One connection to the X server for the desktop-wide calls: the foreground
// window, window titles, minimising and activating other windows. Use it from
// one thread only; every thread that needs these calls opens its own.
class X11Desktop {
 public:
  // Opens the display named by `display_name` (nullptr: $DISPLAY).
  // Answers nullptr when no X server can be reached.
  static std::unique_ptr<X11Desktop> open(const char* display_name = nullptr);
  ~X11Desktop();
  X11Desktop(const X11Desktop&) = delete;
  X11Desktop& operator=(const X11Desktop&) = delete;

  Display* display() const { return display_; }

  // The window the window manager reports as active (_NET_ACTIVE_WINDOW);
  // nullopt when there is none.
  std::optional<WindowId> foreground_window();

  // The window's title (_NET_WM_NAME, else WM_NAME) as UTF-8, cut to 255
  // UTF-16 code units; ill-formed data becomes U+FFFD. nullopt when the
  // window cannot be read (for example because it is gone).
  std::optional<std::string> window_title(WindowId window);

  // Asks the window manager to minimise the window (ICCCM iconify).
  void minimise(WindowId window);

  // Maps the window again if it is minimised; a hidden (withdrawn) window
  // stays hidden.
  void restore(WindowId window);

  // Asks the window manager to raise and focus the window, un-minimising it
  // (_NET_ACTIVE_WINDOW message, sent as a user action).
  void bring_to_front(WindowId window);

 private:
  X11Desktop(Display* display, xcb_connection_t* xcb);
  struct Atoms;

  Display* display_;
  xcb_connection_t* xcb_;
  std::unique_ptr<Atoms> atoms_;
};

// How many times this thread waited for window properties from the X server
// through X11Desktop; properties asked for together count once.
std::uint64_t x11_round_trips_of_this_thread();

}  // namespace platform
