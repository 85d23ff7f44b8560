#include "platform/x11_desktop.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <vector>

#include "x11_probe.h"

namespace platform {
namespace {

using x11_probe::wait_until;

class X11DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop = X11Desktop::open();
    ASSERT_NE(desktop, nullptr);
    client = XOpenDisplay(nullptr);
    ASSERT_NE(client, nullptr);
  }
  void TearDown() override {
    if (client == nullptr) return;
    for (WindowId window : windows) XDestroyWindow(client, window);
    XSync(client, False);
    // The next case's connection gets the same window ids; a window manager
    // still holding one of these would take the new window for the old.
    for (WindowId window : windows) {
      EXPECT_TRUE(wait_until([&] { return !x11_probe::is_managed(client, window); }));
    }
    XCloseDisplay(client);
  }
  WindowId make_window(const std::string& title) {
    const WindowId window = x11_probe::create_titled_window(client, title);
    windows.push_back(window);
    EXPECT_TRUE(wait_until([&] {
      return x11_probe::is_managed(client, window) && x11_probe::is_viewable(client, window);
    }));
    return window;
  }
  // The window manager may still be handing focus to a window it has just
  // mapped when the activation arrives, and take the focus back to it; a
  // repeated request stands for a user who presses the shortcut again.
  ::testing::AssertionResult becomes_foreground(WindowId window) {
    auto next_request = std::chrono::steady_clock::now();
    const bool in_front = wait_until(
        [&] { return desktop->foreground_window() == window; }, std::chrono::seconds(15), [&] {
          if (std::chrono::steady_clock::now() < next_request) return;
          desktop->bring_to_front(window);
          next_request += std::chrono::seconds(1);
        });
    if (in_front) return ::testing::AssertionSuccess();
    const auto foreground = desktop->foreground_window();
    return ::testing::AssertionFailure()
           << "foreground " << (foreground ? *foreground : 0) << " instead of " << window
           << "; managed " << x11_probe::is_managed(client, window) << ", viewable "
           << x11_probe::is_viewable(client, window) << ", WM_STATE "
           << x11_probe::wm_state(client, window).value_or(-1);
  }

  std::unique_ptr<X11Desktop> desktop;
  Display* client = nullptr;
  std::vector<WindowId> windows;
};

TEST_F(X11DesktopTest, ForegroundFollowsTheActivatedWindow) {
  const WindowId game = make_window("The Isle");
  const WindowId other = make_window("Other");
  // The window manager passes through "no active window" while it moves the
  // focus, so the title is read from the window that became the foreground.
  ASSERT_TRUE(becomes_foreground(game));
  EXPECT_EQ(desktop->window_title(game), "The Isle");
  ASSERT_TRUE(becomes_foreground(other));
  EXPECT_EQ(desktop->window_title(other), "Other");
}

TEST_F(X11DesktopTest, TitlesAreCutLikeA256UnitBufferAndCleaned) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string smile = "\xF0\x9F\x98\x80";
  struct Case {
    std::string title;
    std::string expected;
  };
  const Case cases[] = {
      {"The Isle", "The Isle"},
      {"", ""},
      {std::string(400, 'a'), std::string(255, 'a')},
      {std::string(254, 'a') + smile, std::string(254, 'a') + fffd},
      {"bad \xFF\xFE", "bad " + fffd + fffd},
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},
  };
  const WindowId window = x11_probe::create_titled_window(client, "");
  windows.push_back(window);
  const Atom net_wm_name = XInternAtom(client, "_NET_WM_NAME", False);
  const Atom utf8_string = XInternAtom(client, "UTF8_STRING", False);
  for (const auto& c : cases) {
    XChangeProperty(client, window, net_wm_name, utf8_string, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(c.title.data()),
                    static_cast<int>(c.title.size()));
    XSync(client, False);
    EXPECT_EQ(desktop->window_title(window), c.expected) << c.title;
  }
}

TEST_F(X11DesktopTest, FallsBackToWmNameAndAnswersNothingForAGoneWindow) {
  const Window window = XCreateSimpleWindow(client, DefaultRootWindow(client), 0, 0, 10, 10, 0,
                                            0, 0);
  XStoreName(client, window, "Caf\xE9 Isle");  // WM_NAME as Latin-1
  XSync(client, False);
  EXPECT_EQ(desktop->window_title(window), "Caf\xC3\xA9 Isle");

  XDeleteProperty(client, window, XA_WM_NAME);
  XSync(client, False);
  EXPECT_EQ(desktop->window_title(window), "");

  XDestroyWindow(client, window);
  XSync(client, False);
  EXPECT_EQ(desktop->window_title(window), std::nullopt);
  // The connection still works after the failed read.
  EXPECT_TRUE(desktop->window_title(DefaultRootWindow(client)).has_value());
}

TEST_F(X11DesktopTest, MinimiseRestoreAndBringToFront) {
  const WindowId game = make_window("The Isle");
  ASSERT_TRUE(becomes_foreground(game));

  desktop->minimise(game);
  ASSERT_TRUE(wait_until([&] { return x11_probe::wm_state(client, game) == IconicState; }));
  EXPECT_FALSE(x11_probe::is_viewable(client, game));

  desktop->restore(game);
  ASSERT_TRUE(wait_until([&] { return x11_probe::wm_state(client, game) == NormalState; }));
  EXPECT_TRUE(wait_until([&] { return x11_probe::is_viewable(client, game); }));

  desktop->minimise(game);
  ASSERT_TRUE(wait_until([&] { return x11_probe::wm_state(client, game) == IconicState; }));
  EXPECT_TRUE(becomes_foreground(game));
  EXPECT_TRUE(wait_until([&] { return x11_probe::is_viewable(client, game); }));
}

TEST_F(X11DesktopTest, RestoreLeavesAHiddenWindowHidden) {
  const WindowId shown = make_window("Shown");
  XWithdrawWindow(client, shown, DefaultScreen(client));
  XSync(client, False);
  ASSERT_TRUE(wait_until([&] { return !x11_probe::is_viewable(client, shown); }));
  desktop->restore(shown);
  EXPECT_FALSE(wait_until([&] { return x11_probe::is_viewable(client, shown); },
                          std::chrono::milliseconds(300)));
}

}  // namespace
}  // namespace platform
