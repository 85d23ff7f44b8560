#include "voice/manager/async_mutex.h"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

namespace voice {

// A suspended holder; the releasing side hands the mutex over by sending
// one message, which stays buffered if the waiter has not started waiting yet.
struct AsyncMutex::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : granted(executor, 1) {}
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> granted;
};

AsyncMutex::Lock::Lock(Lock&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}

AsyncMutex::Lock& AsyncMutex::Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

AsyncMutex::Lock::~Lock() { unlock(); }

void AsyncMutex::Lock::unlock() {
  if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->release();
}

std::optional<AsyncMutex::Lock> AsyncMutex::try_lock() {
  std::lock_guard guard(state_mutex_);
  if (held_) return std::nullopt;
  held_ = true;
  return Lock(this);
}

asio::awaitable<AsyncMutex::Lock> AsyncMutex::lock() {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard guard(state_mutex_);
    if (!held_) {
      held_ = true;
    } else {
      waiter = std::make_shared<Waiter>(executor);
      waiters_.push_back(waiter);
    }
  }
  if (waiter) {
    asio::error_code error;
    co_await waiter->granted.async_receive(asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      abandon(waiter);
      throw asio::system_error(error);
    }
  }
  co_return Lock(this);
}

void AsyncMutex::release() {
  std::lock_guard guard(state_mutex_);
  while (!waiters_.empty()) {
    std::shared_ptr<Waiter> next = std::move(waiters_.front());
    waiters_.pop_front();
    // A waiter whose coroutine is gone holds the only other reference.
    if (next.use_count() > 1 && next->granted.try_send(asio::error_code(), true)) return;
  }
  held_ = false;
}

// A waiter that stopped waiting (cancelled) leaves the queue; if the mutex
// had already been handed to it, it passes the mutex on.
void AsyncMutex::abandon(const std::shared_ptr<Waiter>& waiter) {
  {
    std::lock_guard guard(state_mutex_);
    const auto found = std::find(waiters_.begin(), waiters_.end(), waiter);
    if (found != waiters_.end()) {
      waiters_.erase(found);
      return;
    }
  }
  release();
}

}  // namespace voice
