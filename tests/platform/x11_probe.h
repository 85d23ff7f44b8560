#pragma once

// Reads back what the window manager and other clients see of a window, for
// tests of real windows.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/x11_desktop.h"

namespace x11_probe {

using platform::WindowId;

std::optional<WindowId> transient_for(Display* display, WindowId window);

// Number of rectangles of the window's input shape (0 = clicks pass through).
int input_shape_rectangles(Display* display, WindowId window);

// The WM_HINTS input field; true when the hint is absent.
bool input_hint(Display* display, WindowId window);

// ICCCM WM_STATE: 0 withdrawn, 1 normal, 3 iconic; nullopt when not set.
std::optional<long> wm_state(Display* display, WindowId window);

bool is_viewable(Display* display, WindowId window);

// Whether the window manager lists the window among its clients
// (_NET_CLIENT_LIST).
bool is_managed(Display* display, WindowId window);

// A plain top-level window made with Xlib, mapped, with the given title in
// _NET_WM_NAME (UTF-8).
WindowId create_titled_window(Display* display, const std::string& utf8_title);

// Polls `done` every 10 ms, running `pump` before each look, until it holds
// or `timeout` has passed.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(10000),
                const std::function<void()>& pump = {});

// Presses or releases the key with this keysym through XTest.
void fake_key(Display* display, unsigned long keysym, bool press);

// Clicks the first pointer button at root coordinates through XTest.
void fake_click(Display* display, int x, int y);

}  // namespace x11_probe
