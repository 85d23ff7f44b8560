/*
 * Checks the game's foreground test on a real X display over two connections: one creates and
 * destroys titled windows, the other brings them to the front and judges them. Each window in the
 * table is awaited first as viewable and then as the foreground window, because both changes
 * happen asynchronously.
 */
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include "app/overlay_rules.h"
#include "platform/x11_desktop.h"
#include "x11_probe.h"

namespace app {
namespace {

TEST(GameIsForeground, JudgesTheActiveWindowByItsTitle) {
  auto desktop = platform::X11Desktop::open();
  ASSERT_NE(desktop, nullptr);
  Display* client = XOpenDisplay(nullptr);
  ASSERT_NE(client, nullptr);
  EXPECT_FALSE(game_is_foreground(*desktop));  // nothing is active yet

  struct Case {
    const char* title;
    bool is_game;
  };
  // Case and white space do not count, a no-break space included, but extra characters such as "2"
  // or ": Evrima" do.
  for (const Case& c : {Case{"The Isle", true}, Case{"TheIsle2", false},
                        Case{" the\xC2\xA0ISLE ", true}, Case{"The Isle: Evrima", false}}) {
    const auto window = x11_probe::create_titled_window(client, c.title);
    ASSERT_TRUE(x11_probe::wait_until([&] { return x11_probe::is_viewable(client, window); })) << c.title;
    desktop->bring_to_front(window);
    ASSERT_TRUE(x11_probe::wait_until([&] { return desktop->foreground_window() == window; }));
    EXPECT_EQ(game_is_foreground(*desktop), c.is_game) << c.title;
    EXPECT_EQ(window_is_game(*desktop, window), c.is_game) << c.title;
    XDestroyWindow(client, window);
    // Returns once the server has handled the destruction, so the window is gone before the next
    // look.
    XSync(client, False);
  }
  // A window that is not in front is judged the same way.
  const auto game = x11_probe::create_titled_window(client, "THE ISLE");
  EXPECT_TRUE(window_is_game(*desktop, game));
  XDestroyWindow(client, game);
  XSync(client, False);
  EXPECT_FALSE(window_is_game(*desktop, game));  // gone
  XCloseDisplay(client);
}

}  // namespace
}  // namespace app
