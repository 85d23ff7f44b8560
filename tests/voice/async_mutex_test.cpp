/*
 * Checks the mutex for coroutines: try_lock, first-come order among waiters on one thread, and
 * exclusion on a pool of four. The last two share hold_and_record, which notes each holder in a
 * vector that has no lock but the mutex under test.
 */
#include "voice/manager/async_mutex.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <vector>

namespace voice {
namespace {

asio::awaitable<void> hold_and_record(AsyncMutex& mutex, int id, std::vector<int>& order,
                                      std::atomic<int>& inside) {
  AsyncMutex::Lock lock = co_await mutex.lock();
  const int holders = ++inside;
  // A coroutine that finds another inside records its id negated, so an overlap shows up in order
  // afterwards.
  order.push_back(holders == 1 ? id : -id);
  asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
  // Suspending with the lock held gives the other coroutines a chance to enter.
  co_await pause.async_wait(asio::use_awaitable);
  --inside;
}

TEST(AsyncMutex, TryLockFailsWhileHeldAndSucceedsAfter) {
  AsyncMutex mutex;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(mutex.try_lock().has_value());
  first->unlock();
  auto second = mutex.try_lock();
  EXPECT_TRUE(second.has_value());
  // The lock moves with its object: the mutex stays held through moved.
  AsyncMutex::Lock moved = std::move(*second);
  EXPECT_FALSE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, WaitersRunOneAtATimeInArrivalOrder) {
  AsyncMutex mutex;
  std::vector<int> order;
  std::atomic<int> inside{0};
  asio::io_context io;
  auto held = mutex.try_lock();
  for (int id = 1; id <= 5; ++id) {
    asio::co_spawn(io, hold_and_record(mutex, id, order, inside), asio::detached);
  }
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(order.empty());  // all wait for the held lock
  held.reset();
  // Without restart, run would return at once if the context had stopped.
  io.restart();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, ExcludesAcrossThreads) {
  AsyncMutex mutex;
  std::vector<int> order;
  std::atomic<int> inside{0};
  asio::thread_pool pool(4);
  for (int id = 1; id <= 40; ++id) {
    asio::co_spawn(pool, hold_and_record(mutex, id, order, inside), asio::detached);
  }
  pool.join();
  ASSERT_EQ(order.size(), 40u);
  // Only the sign matters here; with four threads the arrival order is not fixed.
  for (int id : order) EXPECT_GT(id, 0) << "two holders at once";
  EXPECT_TRUE(mutex.try_lock().has_value());
}

}  // namespace
}  // namespace voice
