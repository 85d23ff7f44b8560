#pragma once

// Whether the user holds the talk key (or the page says so). Read on every
// frame without a lock; a change also reaches whoever watches the flag, on
// the writer's thread, so a session can wake its microphone at the press
// instead of at its next block.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace voice {

class PttFlag {
 public:
  using Watcher = std::function<void()>;

  bool load() const { return value_.load(); }
  // Calls every watcher when the value changed.
  void store(bool value);
  // `watcher` is called after each change for as long as it lives.
  void watch(std::weak_ptr<const Watcher> watcher);

 private:
  std::atomic<bool> value_{false};
  std::mutex watchers_mutex_;
  std::vector<std::weak_ptr<const Watcher>> watchers_;
};

}  // namespace voice
