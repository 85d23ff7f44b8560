#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "app/raise_window.h"
#include "x11_probe.h"

namespace app {
namespace {

class RaiseWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop = platform::X11Desktop::open();
    ASSERT_NE(desktop, nullptr);
    client = XOpenDisplay(nullptr);
    ASSERT_NE(client, nullptr);
    dashboard = make_window("Tarnwick Companion");
  }
  void TearDown() override { XCloseDisplay(client); }
  platform::WindowId make_window(const char* title) {
    const auto window = x11_probe::create_titled_window(client, title);
    EXPECT_TRUE(x11_probe::wait_until([&] { return x11_probe::is_viewable(client, window); }));
    return window;
  }
  bool activate(platform::WindowId window) {
    desktop->bring_to_front(window);
    return x11_probe::wait_until([&] { return desktop->foreground_window() == window; });
  }
  bool iconic(platform::WindowId window) {
    return x11_probe::wm_state(client, window) == IconicState;
  }

  std::unique_ptr<platform::X11Desktop> desktop;
  Display* client = nullptr;
  platform::WindowId dashboard = 0;
};

TEST_F(RaiseWindowTest, TheGameInFrontIsMinimisedAndTheDashboardActivated) {
  const auto game = make_window("The Isle");
  ASSERT_TRUE(activate(game));
  desktop->minimise(dashboard);
  ASSERT_TRUE(x11_probe::wait_until([&] { return iconic(dashboard); }));

  EXPECT_TRUE(minimise_game_in_front(*desktop));
  EXPECT_TRUE(x11_probe::wait_until([&] { return iconic(game); }));
  restore_and_activate(*desktop, dashboard);
  EXPECT_TRUE(x11_probe::wait_until([&] { return desktop->foreground_window() == dashboard; }));
  EXPECT_TRUE(x11_probe::is_viewable(client, dashboard));
  EXPECT_TRUE(iconic(game));
}

TEST_F(RaiseWindowTest, AnotherWindowInFrontIsLeftAlone) {
  const auto editor = make_window("The Isle: Evrima");
  ASSERT_TRUE(activate(editor));
  EXPECT_FALSE(minimise_game_in_front(*desktop));
  restore_and_activate(*desktop, dashboard);
  EXPECT_TRUE(x11_probe::wait_until([&] { return desktop->foreground_window() == dashboard; }));
  EXPECT_TRUE(x11_probe::is_viewable(client, editor));
  EXPECT_FALSE(iconic(editor));
}

}  // namespace
}  // namespace app
