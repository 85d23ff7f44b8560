#include "platform/x11_key_state.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <array>
#include <map>
#include <mutex>

#include "platform/x11_desktop.h"

namespace platform {
namespace {

using KeySymList = std::vector<unsigned long>;

// Windows virtual-key codes that a push-to-talk binding can name, with their
// X keysyms.
std::map<VirtualKey, KeySymList> build_keysym_table() {
  std::map<VirtualKey, KeySymList> table{
      {8, {XK_BackSpace}},
      {9, {XK_Tab}},
      {12, {XK_Clear, XK_KP_Begin}},
      {13, {XK_Return, XK_KP_Enter}},
      {16, {XK_Shift_L, XK_Shift_R}},
      {17, {XK_Control_L, XK_Control_R}},
      {18, {XK_Alt_L, XK_Alt_R}},
      {19, {XK_Pause}},
      {20, {XK_Caps_Lock}},
      {27, {XK_Escape}},
      {32, {XK_space}},
      {33, {XK_Prior}},
      {34, {XK_Next}},
      {35, {XK_End}},
      {36, {XK_Home}},
      {37, {XK_Left}},
      {38, {XK_Up}},
      {39, {XK_Right}},
      {40, {XK_Down}},
      {41, {XK_Select}},
      {42, {XK_Print}},
      {43, {XK_Execute}},
      {44, {XK_Print}},
      {45, {XK_Insert}},
      {46, {XK_Delete}},
      {47, {XK_Help}},
      {91, {XK_Super_L}},
      {92, {XK_Super_R}},
      {93, {XK_Menu}},
      {106, {XK_KP_Multiply}},
      {107, {XK_KP_Add}},
      {108, {XK_KP_Separator}},
      {109, {XK_KP_Subtract}},
      {110, {XK_KP_Decimal}},
      {111, {XK_KP_Divide}},
  };
  for (VirtualKey digit = 0; digit <= 9; ++digit) {
    table[0x30 + digit] = {static_cast<unsigned long>(XK_0 + digit)};
    table[96 + digit] = {static_cast<unsigned long>(XK_KP_0 + digit)};
  }
  for (VirtualKey letter = 0; letter < 26; ++letter) {
    table[0x41 + letter] = {static_cast<unsigned long>(XK_a + letter)};
  }
  for (VirtualKey f = 1; f <= 24; ++f) {
    table[111 + f] = {static_cast<unsigned long>(XK_F1 + f - 1)};
  }
  return table;
}

const std::map<VirtualKey, KeySymList>& keysym_table() {
  static const std::map<VirtualKey, KeySymList> table = build_keysym_table();
  return table;
}

// libXi keeps one registry of the displays that use it, and frees it when the
// last of them closes, without a lock: a reader opening on one thread while
// another closes (a new push-to-talk binding replacing the old one) could use
// the freed registry. Every first use of the extension on a display and every
// close of such a display take this lock.
std::mutex& xinput_registry_lock() {
  static std::mutex lock;
  return lock;
}

// Asks for the raw key presses and releases of every keyboard on the root
// window. Raw events reach every client that asks (from version 2.1 on, also
// while another client holds a grab), so no key change goes unseen.
bool select_raw_key_events(Display* display) {
  int opcode = 0;
  int first_event = 0;
  int first_error = 0;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &first_event, &first_error)) return false;
  int major = 2;
  int minor = 2;
  if (XIQueryVersion(display, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1)) return false;
  std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
  XISetMask(bits.data(), XI_RawKeyPress);
  XISetMask(bits.data(), XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
  XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
  XSync(display, False);
  return true;
}

}  // namespace

std::span<const unsigned long> keysyms_for_virtual_key(VirtualKey key) {
  const auto& table = keysym_table();
  const auto found = table.find(key);
  if (found == table.end()) return {};
  return found->second;
}

std::unique_ptr<X11KeyState> X11KeyState::open(const char* display_name) {
  init_xlib_threads();
  Display* display = XOpenDisplay(display_name);
  if (display == nullptr) return nullptr;
  bool key_events = false;
  {
    std::lock_guard registry(xinput_registry_lock());
    key_events = select_raw_key_events(display);
  }
  return std::unique_ptr<X11KeyState>(new X11KeyState(display, key_events));
}

X11KeyState::X11KeyState(Display* display, bool key_events) : display_(display), key_events_(key_events) {}

X11KeyState::~X11KeyState() {
  std::lock_guard registry(xinput_registry_lock());
  XCloseDisplay(display_);
}

const std::vector<unsigned char>& X11KeyState::keycodes_of(VirtualKey key) {
  auto found = keycodes_.find(key);
  if (found != keycodes_.end()) return found->second;
  std::vector<unsigned char> codes;
  for (unsigned long keysym : keysyms_for_virtual_key(key)) {
    const KeyCode code = XKeysymToKeycode(display_, keysym);
    if (code != 0) codes.push_back(code);
  }
  return keycodes_.emplace(key, std::move(codes)).first->second;
}

bool X11KeyState::all_down(std::span<const VirtualKey> keys) {
  std::array<char, 32> keymap{};
  XQueryKeymap(display_, keymap.data());
  for (VirtualKey key : keys) {
    bool down = false;
    for (unsigned char code : keycodes_of(key)) {
      if ((static_cast<unsigned char>(keymap[code / 8]) >> (code % 8)) & 1) {
        down = true;
        break;
      }
    }
    if (!down) return false;
  }
  return true;
}

bool X11KeyState::drain_events() {
  bool any = false;
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    any = true;
  }
  return any;
}

void X11KeyState::wait_for_change(const Wakeup& wake, std::chrono::milliseconds poll_interval) {
  if (!key_events_) {
    wake.wait(-1, poll_interval);
    return;
  }
  // An event that came with the last keymap's answer is already in Xlib's
  // queue, where poll() cannot see it.
  if (drain_events()) return;
  wake.wait(ConnectionNumber(display_));
  drain_events();
}

}  // namespace platform
