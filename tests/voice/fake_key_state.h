#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>

#include "platform/key_state.h"

namespace voice::test {

// A keyboard whose keys the test presses; shared between the test and the
// observer thread that reads it.
struct FakeKeyboard {
  void press(platform::VirtualKey key) {
    std::lock_guard lock(mutex);
    down.insert(key);
  }
  void release(platform::VirtualKey key) {
    std::lock_guard lock(mutex);
    down.erase(key);
  }
  std::mutex mutex;
  std::set<platform::VirtualKey> down;
  std::atomic<int> polls{0};
};

class FakeKeyState final : public platform::KeyStateSource {
 public:
  explicit FakeKeyState(std::shared_ptr<FakeKeyboard> keyboard) : keyboard_(std::move(keyboard)) {}
  bool all_down(std::span<const platform::VirtualKey> keys) override {
    ++keyboard_->polls;
    std::lock_guard lock(keyboard_->mutex);
    return std::all_of(keys.begin(), keys.end(),
                       [&](platform::VirtualKey key) { return keyboard_->down.contains(key); });
  }

 private:
  std::shared_ptr<FakeKeyboard> keyboard_;
};

}  // namespace voice::test
