#include "x11_probe.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

#include <thread>

namespace x11_probe {

std::optional<WindowId> transient_for(Display* display, WindowId window) {
  Window owner = 0;
  if (!XGetTransientForHint(display, window, &owner) || owner == 0) return std::nullopt;
  return owner;
}

int input_shape_rectangles(Display* display, WindowId window) {
  int count = 0;
  int ordering = 0;
  XRectangle* rectangles = XShapeGetRectangles(display, window, ShapeInput, &count, &ordering);
  if (rectangles != nullptr) XFree(rectangles);
  return count;
}

bool input_hint(Display* display, WindowId window) {
  XWMHints* hints = XGetWMHints(display, window);
  if (hints == nullptr) return true;
  const bool input = !(hints->flags & InputHint) || hints->input;
  XFree(hints);
  return input;
}

std::optional<long> wm_state(Display* display, WindowId window) {
  const Atom wm_state_atom = XInternAtom(display, "WM_STATE", False);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, wm_state_atom, 0, 2, False, wm_state_atom, &type,
                         &format, &items, &after, &data) != Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::optional<long> state;
  if (format == 32 && items >= 1) state = reinterpret_cast<long*>(data)[0];
  XFree(data);
  return state;
}

bool is_viewable(Display* display, WindowId window) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, window, &attributes)) return false;
  return attributes.map_state == IsViewable;
}

bool is_managed(Display* display, WindowId window) {
  const Atom client_list = XInternAtom(display, "_NET_CLIENT_LIST", False);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, DefaultRootWindow(display), client_list, 0, 4096, False,
                         XA_WINDOW, &type, &format, &items, &after, &data) != Success ||
      data == nullptr) {
    return false;
  }
  bool managed = false;
  if (format == 32) {
    const auto* windows = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long i = 0; i < items && !managed; ++i) managed = windows[i] == window;
  }
  XFree(data);
  return managed;
}

WindowId create_titled_window(Display* display, const std::string& utf8_title) {
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 100, 100, 300,
                                            200, 0, 0, 0xffffff);
  const Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8_string = XInternAtom(display, "UTF8_STRING", False);
  XChangeProperty(display, window, net_wm_name, utf8_string, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(utf8_title.data()),
                  static_cast<int>(utf8_title.size()));
  XMapWindow(display, window);
  XSync(display, False);  // other connections see the window and its title from now on
  return window;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                const std::function<void()>& pump) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (pump) pump();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void fake_key(Display* display, unsigned long keysym, bool press) {
  XTestFakeKeyEvent(display, XKeysymToKeycode(display, keysym), press ? True : False, CurrentTime);
  XSync(display, False);
}

void fake_click(Display* display, int x, int y) {
  XTestFakeMotionEvent(display, DefaultScreen(display), x, y, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XSync(display, False);
}

}  // namespace x11_probe
