#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/key_state.h"
#include "voice/transmit/ptt_flag.h"
#include "voice/result.h"
#include "voice/thread_set.h"

namespace voice {

using platform::VirtualKey;

inline constexpr std::chrono::milliseconds ptt_poll_interval{8};
inline constexpr std::string_view ptt_observer_thread_name = "tarnwick-ptt-observer";
// How long the observer waits before it tries again to open a keyboard reader
// that could not be opened.
inline constexpr std::chrono::seconds ptt_reopen_interval{1};

// Opens the keyboard reader of a push-to-talk observer; the error is a text
// for the log. It opens an X connection, so the observer calls it on its own
// thread, never on the caller's (the GTK thread).
using KeyStateOpener = std::function<Result<std::unique_ptr<platform::KeyStateSource>>()>;

// The virtual-key code of one trimmed piece of a binding ("ctrl", "KeyV",
// "Digit5", "F12", ...), matched without regard to ASCII case; nothing when
// the piece names no key.
std::optional<VirtualKey> parse_ptt_key(std::string_view piece);

// The keys of a binding text such as "control+KeyV", in order. A blank text
// gives no binding (nullopt). A piece that names no key gives the error
// "Unsupported push-to-talk key: " followed by that piece, trimmed.
Result<std::optional<std::vector<VirtualKey>>> parse_ptt_binding(std::string_view text);

// What an observer's handle shares with its thread: the stop flag, and the
// wake-up that makes a sleeping observer look at the keys (and at the flag)
// at once.
struct PttObserverSignals {
  std::atomic<bool> stop{false};
  platform::Wakeup wake;
};

// The observer thread's body: opens its keyboard reader, then until `stop` is
// set stores into `ptt_active` whether every key of `keys` is down, each time
// a key may have changed (at the latest every 8 ms where the reader cannot
// tell of changes) and each time it is woken; then stores false. While no
// reader can be opened the keys count as up, the failure is logged once and
// the opening retried every second.
void ptt_observer_main(std::vector<VirtualKey> keys, KeyStateOpener open_key_state,
                       std::shared_ptr<PttObserverSignals> signals,
                       std::shared_ptr<PttFlag> ptt_active);

// Handle of a running observer thread "tarnwick-ptt-observer". stop() ends
// it without waiting; the end of the thread's set ends it and waits.
class PttObserver {
 public:
  // Starts the thread in `threads`; the error is the system's text when it
  // cannot start.
  static Result<PttObserver> start(std::vector<VirtualKey> keys, KeyStateOpener open_key_state,
                                   std::shared_ptr<PttFlag> ptt_active, ThreadSet& threads);

  // Asks the thread to end at once; it then clears the flag.
  void stop() const;

  // Makes the thread look at the keys now and store what it sees, so a
  // value written into the flag by anyone else lasts only until then.
  void look_again() const;

 private:
  explicit PttObserver(std::shared_ptr<PttObserverSignals> signals) : signals_(std::move(signals)) {}
  std::shared_ptr<PttObserverSignals> signals_;
};

}  // namespace voice
