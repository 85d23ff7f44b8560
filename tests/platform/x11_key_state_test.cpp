#include "platform/x11_key_state.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <future>
#include <thread>
#include <vector>

#include "x11_probe.h"

namespace platform {
namespace {

class X11KeyStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys = X11KeyState::open();
    ASSERT_NE(keys, nullptr);
    client = XOpenDisplay(nullptr);
    ASSERT_NE(client, nullptr);
  }
  void TearDown() override {
    if (client == nullptr) return;  // SetUp failed before connecting
    for (unsigned long keysym : pressed) x11_probe::fake_key(client, keysym, false);
    XCloseDisplay(client);
  }
  void press(unsigned long keysym) {
    x11_probe::fake_key(client, keysym, true);
    pressed.push_back(keysym);
  }
  void release(unsigned long keysym) { x11_probe::fake_key(client, keysym, false); }
  bool down(std::vector<VirtualKey> combination) { return keys->all_down(combination); }

  std::unique_ptr<X11KeyState> keys;
  Display* client = nullptr;
  std::vector<unsigned long> pressed;
};

TEST_F(X11KeyStateTest, ACombinationCountsOnlyWhileEveryKeyIsDown) {
  EXPECT_FALSE(down({17, 'V'}));
  press(XK_v);
  EXPECT_TRUE(down({'V'}));
  EXPECT_FALSE(down({17, 'V'}));  // only the second key held
  press(XK_Control_L);
  EXPECT_TRUE(down({17, 'V'}));
  EXPECT_TRUE(down({'V', 17}));
  release(XK_v);
  EXPECT_FALSE(down({17, 'V'}));
  EXPECT_TRUE(down({17}));
  release(XK_Control_L);
  EXPECT_FALSE(down({17}));
}

TEST_F(X11KeyStateTest, EitherSideOfAModifierCounts) {
  press(XK_Control_R);
  press(XK_F5);
  EXPECT_TRUE(down({17, 116}));
  EXPECT_FALSE(down({16, 116}));
  press(XK_Shift_R);
  EXPECT_TRUE(down({16, 17, 116}));
}

TEST_F(X11KeyStateTest, KeysWithoutAnXKeyAreNeverDown) {
  press(XK_a);
  EXPECT_FALSE(down({59}));
  EXPECT_FALSE(down({'A', 59}));
}

// The reader sleeps while nobody types and wakes on the first key change,
// whichever window has the focus, or when another thread wakes it.
TEST_F(X11KeyStateTest, WaitingEndsOnAKeyChangeOrAWakeUpOnly) {
  ASSERT_TRUE(keys->hears_key_events());  // Xvfb has the X Input extension 2.x
  Wakeup wake;
  const auto wait_in_background = [&] {
    return std::async(std::launch::async, [&] { keys->wait_for_change(wake, std::chrono::milliseconds(8)); });
  };
  EXPECT_FALSE(down({'V'}));
  auto waiting = wait_in_background();
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  press(XK_v);
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(down({'V'}));

  waiting = wait_in_background();
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  wake.signal();
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);

  // A release that happens between the look and the wait is not missed.
  release(XK_v);
  waiting = wait_in_background();
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(down({'V'}));
}

// A new binding's reader opens while the old one's closes, on another
// thread; the X Input library's shared registry of displays must survive it.
TEST(X11KeyStateThreads, ReadersOpenAndCloseOnSeveralThreadsAtOnce) {
  const auto open_and_close = [] {
    for (int round = 0; round < 150; ++round) {
      auto reader = X11KeyState::open();
      if (reader == nullptr || !reader->hears_key_events()) return false;
    }
    return true;
  };
  std::vector<std::future<bool>> threads;
  for (int thread = 0; thread < 4; ++thread) threads.push_back(std::async(std::launch::async, open_and_close));
  for (auto& finished : threads) EXPECT_TRUE(finished.get());
}

}  // namespace
}  // namespace platform
