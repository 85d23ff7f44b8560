#include "voice/voice_manager.h"

#include <gtest/gtest.h>

// After the voice headers: Xlib defines Status, which protobuf declares.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "x11_probe.h"

namespace voice {
namespace {

TEST(PttObserverOnX11, HeldCombinationSetsTheFlagAndANewBindingStopsTheOldOne) {
  Display* client = XOpenDisplay(nullptr);
  ASSERT_NE(client, nullptr);
  VoiceManager manager;
  const auto flag = [&] { return manager.ptt_active()->load(); };
  const auto within = [](std::chrono::milliseconds limit, const std::function<bool()>& done) {
    return x11_probe::wait_until(done, limit);
  };

  ASSERT_EQ(voice_set_ptt_binding(manager, "control+KeyV").value(), "null");
  x11_probe::fake_key(client, XK_Control_L, true);
  x11_probe::fake_key(client, XK_v, true);
  EXPECT_TRUE(within(std::chrono::milliseconds(2000), flag));
  x11_probe::fake_key(client, XK_v, false);
  EXPECT_TRUE(within(std::chrono::milliseconds(2000), [&] { return !flag(); }));

  ASSERT_EQ(voice_set_ptt_binding(manager, "F8").value(), "null");
  x11_probe::fake_key(client, XK_v, true);  // the old combination again
  EXPECT_FALSE(within(std::chrono::milliseconds(300), flag));
  x11_probe::fake_key(client, XK_F8, true);
  EXPECT_TRUE(within(std::chrono::milliseconds(2000), flag));

  manager.shutdown();
  EXPECT_FALSE(flag());
  for (auto keysym : {XK_F8, XK_v, XK_Control_L}) x11_probe::fake_key(client, keysym, false);
  XCloseDisplay(client);
}

}  // namespace
}  // namespace voice
