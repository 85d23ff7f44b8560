// The desktop calls of commands run on their own thread with their own X
// connection: opened there, not on the caller's thread, and opened again at
// the next use after an attempt failed.

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/desktop_thread.h"

namespace {

using namespace std::chrono_literals;

TEST(DesktopThread, OpensItsConnectionOnItsOwnThreadAndRetriesAFailedOne) {
  std::mutex mutex;
  std::vector<std::thread::id> opened_on;
  int attempts = 0;
  platform::DesktopThread desktop([&]() -> std::unique_ptr<platform::X11Desktop> {
    std::lock_guard lock(mutex);
    opened_on.push_back(std::this_thread::get_id());
    // The first attempt finds no X server; the display is there later.
    return ++attempts == 1 ? nullptr : platform::X11Desktop::open();
  });
  std::promise<bool> first, second, third;
  desktop.post([&](platform::X11Desktop&) { first.set_value(true); });
  desktop.post([&](platform::X11Desktop& x) { second.set_value(x.display() != nullptr); });
  desktop.post([&](platform::X11Desktop& x) { third.set_value(x.display() != nullptr); });
  auto second_ran = second.get_future();
  ASSERT_EQ(second_ran.wait_for(5s), std::future_status::ready) << "the job after the failed attempt never ran";
  EXPECT_TRUE(second_ran.get());
  EXPECT_EQ(third.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_NE(first.get_future().wait_for(200ms), std::future_status::ready) << "a job without a connection is skipped";
  std::lock_guard lock(mutex);
  ASSERT_EQ(opened_on.size(), 2u) << "opened once more after the failure, then kept";
  for (const auto& id : opened_on) EXPECT_NE(id, std::this_thread::get_id());
}

}  // namespace
