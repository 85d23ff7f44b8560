#pragma once

#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "platform/key_state.h"

using Display = struct _XDisplay;

namespace platform {

// The X keysyms that stand for a Windows virtual-key code (both sides for
// Shift, Control and Alt). Empty for codes that have no key here; such a key
// never counts as down.
std::span<const unsigned long> keysyms_for_virtual_key(VirtualKey key);

// Reads the keyboard with XQueryKeymap on a connection of its own. Use it
// from one thread at a time.
//
// Where the server has the X Input extension 2.1 or later, it also asks for
// the raw key events of every keyboard (delivered whichever window has the
// focus or a grab), so wait_for_change sleeps until a key goes down or up
// instead of polling.
class X11KeyState final : public KeyStateSource {
 public:
  // nullptr when no X server can be reached.
  static std::unique_ptr<X11KeyState> open(const char* display_name = nullptr);
  ~X11KeyState() override;
  X11KeyState(const X11KeyState&) = delete;
  X11KeyState& operator=(const X11KeyState&) = delete;

  bool all_down(std::span<const VirtualKey> keys) override;
  void wait_for_change(const Wakeup& wake, std::chrono::milliseconds poll_interval) override;

  // Whether key changes arrive as events (otherwise the reader polls).
  bool hears_key_events() const { return key_events_; }

 private:
  X11KeyState(Display* display, bool key_events);
  const std::vector<unsigned char>& keycodes_of(VirtualKey key);
  // Takes every event Xlib holds or the connection has waiting; true when
  // there was one.
  bool drain_events();

  Display* display_;
  bool key_events_;
  std::unordered_map<VirtualKey, std::vector<unsigned char>> keycodes_;
};

}  // namespace platform
