#include "platform/gtk_window_styles.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <vector>

#include "x11_probe.h"

namespace platform {
namespace {

void pump_gtk() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
  return x11_probe::wait_until(done, timeout, pump_gtk);
}

class GtkWindowStylesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop = X11Desktop::open();
    ASSERT_NE(desktop, nullptr);
  }
  void TearDown() override {
    for (GtkWidget* window : windows) gtk_widget_destroy(window);
    pump_gtk();
  }
  GtkWindow* make_window(const char* title, int x, int y) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), title);
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 150);
    gtk_window_move(GTK_WINDOW(window), x, y);
    windows.push_back(window);
    return GTK_WINDOW(window);
  }
  WindowId show(GtkWindow* window) {
    gtk_widget_show_all(GTK_WIDGET(window));
    EXPECT_TRUE(wait_until([&] { return x11_window_of(window).has_value(); }));
    const WindowId id = *x11_window_of(window);
    EXPECT_TRUE(wait_until([&] { return x11_probe::is_viewable(display(), id); }));
    return id;
  }
  Display* display() { return desktop->display(); }
  bool stays_foreground(WindowId window) {
    return !wait_until([&] { return desktop->foreground_window() != window; },
                       std::chrono::milliseconds(400));
  }

  std::unique_ptr<X11Desktop> desktop;
  std::vector<GtkWidget*> windows;
};

TEST_F(GtkWindowStylesTest, OwnerNoActivateAndClickThroughReachTheXWindows) {
  GtkWindow* main = make_window("Tarnwick Companion", 50, 50);
  GtkWindow* minimap = make_window("Tarnwick Minimap", 400, 50);
  GtkWindow* overlay = make_window("Tarnwick Prime Progress", 700, 50);
  const WindowId main_id = show(main);
  const WindowId minimap_id = show(minimap);
  EXPECT_FALSE(x11_window_of(overlay).has_value());  // not realized yet

  // The minimap is already on screen, the overlay not yet realized: both must work.
  set_owner(minimap, main);
  set_no_activate(minimap);
  set_owner(overlay, main);
  set_no_activate(overlay);
  set_click_through(overlay);
  const WindowId overlay_id = show(overlay);
  pump_gtk();

  ASSERT_TRUE(wait_until([&] { return x11_probe::transient_for(display(), minimap_id) == main_id; }));
  EXPECT_EQ(x11_probe::transient_for(display(), overlay_id), main_id);
  EXPECT_EQ(x11_probe::transient_for(display(), main_id), std::nullopt);

  EXPECT_FALSE(x11_probe::input_hint(display(), minimap_id));
  EXPECT_FALSE(x11_probe::input_hint(display(), overlay_id));
  EXPECT_TRUE(x11_probe::input_hint(display(), main_id));

  EXPECT_EQ(x11_probe::input_shape_rectangles(display(), overlay_id), 0);
  EXPECT_GT(x11_probe::input_shape_rectangles(display(), minimap_id), 0);
  EXPECT_GT(x11_probe::input_shape_rectangles(display(), main_id), 0);
}

TEST_F(GtkWindowStylesTest, ANoActivateWindowTakesNoFocusWhenShownOrClicked) {
  GtkWindow* main = make_window("Tarnwick Companion", 50, 50);
  GtkWindow* minimap = make_window("Tarnwick Minimap", 500, 300);
  GtkWindow* plain = make_window("Plain", 800, 300);
  set_no_activate(minimap);
  const WindowId main_id = show(main);
  desktop->bring_to_front(main_id);
  ASSERT_TRUE(wait_until([&] { return desktop->foreground_window() == main_id; }));

  show(minimap);
  EXPECT_TRUE(stays_foreground(main_id));
  x11_probe::fake_click(display(), 600, 370);
  EXPECT_TRUE(stays_foreground(main_id));

  // The same click on an ordinary window does move the focus.
  const WindowId plain_id = show(plain);
  desktop->bring_to_front(main_id);
  ASSERT_TRUE(wait_until([&] { return desktop->foreground_window() == main_id; }));
  x11_probe::fake_click(display(), 900, 370);
  EXPECT_TRUE(wait_until([&] { return desktop->foreground_window() == plain_id; }));
}

TEST_F(GtkWindowStylesTest, ClicksPassThroughAClickThroughWindow) {
  // An Xlib window below that records button presses.
  Display* below_client = XOpenDisplay(nullptr);
  ASSERT_NE(below_client, nullptr);
  const Window below = XCreateSimpleWindow(below_client, DefaultRootWindow(below_client), 300,
                                           300, 400, 300, 0, 0, 0);
  XSelectInput(below_client, below, ButtonPressMask);
  XSizeHints hints{};
  hints.flags = USPosition;
  hints.x = 300;
  hints.y = 300;
  XSetWMNormalHints(below_client, below, &hints);
  XMapWindow(below_client, below);
  XSync(below_client, False);
  ASSERT_TRUE(wait_until([&] { return x11_probe::is_viewable(display(), below); }));

  GtkWindow* overlay = make_window("Tarnwick Prime Progress", 350, 350);
  gtk_window_set_decorated(overlay, FALSE);
  gtk_window_set_keep_above(overlay, TRUE);
  set_no_activate(overlay);
  set_click_through(overlay);
  show(overlay);
  int x = 0, y = 0;
  gtk_window_get_position(overlay, &x, &y);
  int below_x = 0, below_y = 0;
  Window child = 0;
  XTranslateCoordinates(display(), below, DefaultRootWindow(display()), 0, 0, &below_x, &below_y,
                        &child);
  // The click lands inside both windows.
  ASSERT_GE(x + 50, below_x);
  ASSERT_GE(y + 50, below_y);

  // The window manager takes a moment to adopt a new shape; click until a
  // press arrives below or the time is up.
  const auto click_reaches_below = [&] {
    bool pressed = false;
    return wait_until([&] {
      x11_probe::fake_click(display(), x + 50, y + 50);
      XSync(below_client, False);
      while (XPending(below_client) > 0) {
        XEvent event;
        XNextEvent(below_client, &event);
        pressed = pressed || event.type == ButtonPress;
      }
      return pressed;
    });
  };
  EXPECT_TRUE(click_reaches_below());

  // Hidden and shown again, the window is managed anew and still lets clicks through.
  gtk_widget_hide(GTK_WIDGET(overlay));
  const WindowId overlay_id = *x11_window_of(overlay);
  ASSERT_TRUE(wait_until([&] { return !x11_probe::is_viewable(display(), overlay_id); }));
  show(overlay);
  EXPECT_TRUE(click_reaches_below());
  XDestroyWindow(below_client, below);
  XCloseDisplay(below_client);
}

}  // namespace
}  // namespace platform

int main(int argc, char** argv) {
  platform::init_xlib_threads();
  gtk_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
