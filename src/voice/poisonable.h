#pragma once

// Locks that remember a holder's failure. A holder that leaves its guard by
// an exception marks the lock poisoned; every later holder still gets the
// value and is told, and decides by itself whether to go on with it, use
// defaults, skip its work or give up (see fatal_failure).

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace voice {

// The failure that ends a task or a thread of the voice module when it
// cannot go on: a poisoned lock it needs, or a resource it cannot get. Its
// text is the lock's name ("speaker lock") or the resource ("Opus decoder").
class FatalFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Logs `what` as the reason its task or thread ends, then throws
// FatalFailure(what).
[[noreturn]] void fatal_failure(std::string_view what);

// Exclusive access to a value behind a lock; leaving it by an exception
// marks the lock poisoned.
template <typename Lock, typename T>
class PoisoningGuard {
 public:
  PoisoningGuard(typename Lock::mutex_type& mutex, std::atomic<bool>& poisoned, T& value)
      : lock_(mutex),
        flag_(&poisoned),
        value_(&value),
        exceptions_(std::uncaught_exceptions()),
        poisoned_(poisoned.load()) {}
  PoisoningGuard(PoisoningGuard&& other) noexcept
      : lock_(std::move(other.lock_)),
        flag_(std::exchange(other.flag_, nullptr)),
        value_(other.value_),
        exceptions_(other.exceptions_),
        poisoned_(other.poisoned_) {}
  ~PoisoningGuard() {
    if (flag_ && std::uncaught_exceptions() > exceptions_) flag_->store(true);
  }

  // Whether an earlier holder failed while it held the lock.
  bool poisoned() const { return poisoned_; }
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  Lock lock_;
  std::atomic<bool>* flag_;
  T* value_;
  int exceptions_;
  bool poisoned_;
};

// A value behind a named lock, exclusive access only.
template <typename T>
class Poisonable {
 public:
  using Guard = PoisoningGuard<std::unique_lock<std::mutex>, T>;

  explicit Poisonable(std::string name, T value = T())
      : name_(std::move(name)), value_(std::move(value)) {}
  Poisonable(const Poisonable&) = delete;
  Poisonable& operator=(const Poisonable&) = delete;

  Guard lock() { return Guard(mutex_, poisoned_, value_); }

  // The guard, or the fatal failure naming this lock when it is poisoned.
  Guard lock_or_fail() {
    Guard guard = lock();
    if (guard.poisoned()) fatal_failure(name_);
    return guard;
  }

  const std::string& name() const { return name_; }
  bool is_poisoned() const { return poisoned_.load(); }

 private:
  const std::string name_;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

// A value behind a read-write lock. Only a writer that fails poisons it.
template <typename T>
class PoisonableShared {
 public:
  class ReadGuard {
   public:
    bool poisoned() const { return poisoned_; }
    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonableShared;
    explicit ReadGuard(PoisonableShared& owner)
        : owner_(&owner), lock_(owner.mutex_), poisoned_(owner.poisoned_.load()) {}
    PoisonableShared* owner_;
    std::shared_lock<std::shared_mutex> lock_;
    bool poisoned_;
  };
  using WriteGuard = PoisoningGuard<std::unique_lock<std::shared_mutex>, T>;

  explicit PoisonableShared(T value = T()) : value_(std::move(value)) {}
  PoisonableShared(const PoisonableShared&) = delete;
  PoisonableShared& operator=(const PoisonableShared&) = delete;

  ReadGuard read() { return ReadGuard(*this); }
  WriteGuard write() { return WriteGuard(mutex_, poisoned_, value_); }

  // A copy of the value, or `fallback` when the lock is poisoned.
  T read_or(const T& fallback) {
    ReadGuard guard = read();
    return guard.poisoned() ? fallback : *guard;
  }

  bool is_poisoned() const { return poisoned_.load(); }

 private:
  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace voice
