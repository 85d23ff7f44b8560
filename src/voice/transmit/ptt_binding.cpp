/*
 * Turns a binding text into virtual-key codes and runs the thread that keeps a flag true while all
 * of those keys are down. The handle and the thread share one signals object: the handle sets or
 * rings it, and the thread looks at it on each turn of its loop. The keyboard reader is opened,
 * read and waited on in that thread alone.
 */
#include "voice/transmit/ptt_binding.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/edge_failure.h"
#include "platform/utf_text.h"

namespace voice {
namespace {

constexpr std::string_view unsupported_key = "Unsupported push-to-talk key: ";

// Key names and their Windows virtual-key codes.
constexpr std::array<std::pair<std::string_view, VirtualKey>, 23> named_keys{{
    {"alt", 18},       {"tab", 9},          {"end", 35},         {"ctrl", 17},
    {"control", 17},   {"meta", 91},        {"super", 91},       {"windows", 91},
    {"home", 36},      {"shift", 16},       {"space", 32},       {"enter", 13},
    {"escape", 27},    {"insert", 45},      {"delete", 46},      {"pageup", 33},
    {"pagedown", 34},  {"capslock", 20},    {"backspace", 8},    {"arrowleft", 37},
    {"arrowup", 38},   {"arrowright", 39},  {"arrowdown", 40},
}};

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    // Bytes outside A to Z stay as they are, so text that is not ASCII is compared unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// "f" and a whole decimal number from 1 to 24 (one leading sign allowed).
std::optional<VirtualKey> function_key(std::string_view lower) {
  if (!lower.starts_with('f')) return std::nullopt;
  std::string_view digits = lower.substr(1);
  // A minus is remembered rather than just dropped, so "f-5" is refused and not read as F5.
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::int32_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // The end check refuses trailing text such as "f5x"; a number too large for 32 bits sets the
  // error.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (negative || number < 1 || number > 24) return std::nullopt;
  // F1 gives 112, F12 gives 123 and F24 gives 135.
  return 111 + number;
}

}  // namespace

std::optional<VirtualKey> parse_ptt_key(std::string_view piece) {
  const std::string lower = ascii_lower(piece);
  for (const auto& [name, code] : named_keys) {
    if (lower == name) return code;
  }
  if (lower.size() == 4 && lower.starts_with("key")) {
    const auto byte = static_cast<unsigned char>(lower[3]);
    // "KeyV" arrives as "keyv": 'v' is 118, and 118 - 97 + 65 gives 86. A byte that is no letter
    // keeps its value.
    return (byte >= 'a' && byte <= 'z') ? byte - 'a' + 'A' : byte;
  }
  if (lower.size() == 6 && lower.starts_with("digit")) {
    return static_cast<unsigned char>(lower[5]);
  }
  return function_key(lower);
}

Result<std::optional<std::vector<VirtualKey>>> parse_ptt_binding(std::string_view text) {
  // Tested before the loop, which would see one empty piece in a blank text and report it as an
  // unsupported key.
  if (platform::trim_white_space(text).empty()) {
    return std::optional<std::vector<VirtualKey>>();
  }
  std::vector<VirtualKey> keys;
  std::size_t start = 0;
  while (true) {
    // In "control+KeyV" the plus is at 7: the first piece gives 17, the next starts at 8 and gives
    // 86. A trailing plus leaves an empty piece, which is an error.
    const std::size_t plus = text.find('+', start);
    const std::string_view piece = platform::trim_white_space(
        text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    const auto key = parse_ptt_key(piece);
    if (!key) return ErrorText{std::string(unsupported_key) + std::string(piece)};
    keys.push_back(*key);
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return std::optional<std::vector<VirtualKey>>(std::move(keys));
}

void ptt_observer_main(std::vector<VirtualKey> keys, KeyStateOpener open_key_state,
                       std::shared_ptr<PttObserverSignals> signals,
                       std::shared_ptr<PttFlag> ptt_active) {
  platform::run_guarded(ptt_observer_thread_name, [&] {
    std::unique_ptr<platform::KeyStateSource> key_state;
    // Due at once, so the first turn of the loop already tries to open the reader.
    auto next_open = std::chrono::steady_clock::now();
    bool failure_logged = false;
    while (!signals->stop.load()) {
      if (!key_state && std::chrono::steady_clock::now() >= next_open) {
        auto opened = open_key_state();
        if (opened.ok()) {
          key_state = std::move(opened).value();
        } else {
          if (!failure_logged) platform::log_edge_failure("push-to-talk keyboard reader", opened.error());
          failure_logged = true;
          // Counted from the end of the failed try, so a slow failure is still followed by the
          // full pause.
          next_open = std::chrono::steady_clock::now() + ptt_reopen_interval;
        }
      }
      ptt_active->store(key_state != nullptr && key_state->all_down(keys));
      if (key_state) {
        key_state->wait_for_change(signals->wake, ptt_poll_interval);
      } else {
        // Nothing to read: only a wake-up (or the next try) gives work.
        const auto until_next_open =
            std::chrono::ceil<std::chrono::milliseconds>(next_open - std::chrono::steady_clock::now());
        // Rounding up keeps the wait from ending a fraction early and spinning: 0.4 ms left
        // becomes 1 ms. A time already past gives 0, not a negative wait.
        signals->wake.wait(-1, std::max(until_next_open, std::chrono::milliseconds(0)));
      }
    }
  });
  // Stands outside the guarded body, so the flag also falls when an exception ended that body.
  ptt_active->store(false);
}

Result<PttObserver> PttObserver::start(std::vector<VirtualKey> keys, KeyStateOpener open_key_state,
                                       std::shared_ptr<PttFlag> ptt_active, ThreadSet& threads) {
  auto signals = std::make_shared<PttObserverSignals>();
  // The set's ask_to_end keeps a copy of this handle, so the set can stop the thread even after
  // the caller has dropped its own.
  PttObserver observer(signals);
  auto started = threads.start(
      ptt_observer_thread_name,
      [keys = std::move(keys), open_key_state = std::move(open_key_state), signals,
       ptt_active = std::move(ptt_active)]() mutable {
        ptt_observer_main(std::move(keys), std::move(open_key_state), std::move(signals), std::move(ptt_active));
      },
      [observer] { observer.stop(); });
  if (!started.ok()) return ErrorText{started.error()};
  return observer;
}

void PttObserver::stop() const {
  // Set before the signal: the other way round, the thread could wake, find the flag unset and go
  // back to sleep.
  signals_->stop.store(true);
  signals_->wake.signal();
}

void PttObserver::look_again() const { signals_->wake.signal(); }

}  // namespace voice
