#pragma once

#include <asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace voice {

// A mutex for coroutines: a waiting holder is suspended instead of blocking
// its thread, and try_lock never waits. Holders are served in arrival order.
class AsyncMutex {
 public:
  // Ownership of the mutex; unlocks when released or destroyed.
  class Lock {
   public:
    Lock(Lock&& other) noexcept;
    Lock& operator=(Lock&& other) noexcept;
    ~Lock();
    void unlock();

   private:
    friend class AsyncMutex;
    explicit Lock(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // The lock when it is free now; nothing when another holder has it.
  std::optional<Lock> try_lock();

  // Waits until the mutex is free and takes it.
  asio::awaitable<Lock> lock();

 private:
  struct Waiter;
  void release();
  void abandon(const std::shared_ptr<Waiter>& waiter);

  std::mutex state_mutex_;
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace voice
