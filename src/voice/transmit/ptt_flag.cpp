/*
 * Swaps the flag atomically and, on a change, collects the living watchers under the lock while
 * dropping the dead ones.
 */
#include "voice/transmit/ptt_flag.h"

namespace voice {

void PttFlag::store(bool value) {
  // The observer stores every few milliseconds; only a change costs more.
  if (value_.exchange(value) == value) return;
  std::vector<std::shared_ptr<const Watcher>> live;
  {
    std::lock_guard lock(watchers_mutex_);
    std::erase_if(watchers_, [&live](const std::weak_ptr<const Watcher>& watcher) {
      auto held = watcher.lock();
      if (!held) return true;
      live.push_back(std::move(held));
      return false;
    });
  }
  // Called without the lock, so a watcher may itself call watch; the strong pointers keep each one
  // alive through its call.
  for (const auto& watcher : live) (*watcher)();
}

void PttFlag::watch(std::weak_ptr<const Watcher> watcher) {
  std::lock_guard lock(watchers_mutex_);
  watchers_.push_back(std::move(watcher));
}

}  // namespace voice
