#include "platform/gtk_window_styles.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace platform {

std::optional<WindowId> x11_window_of(GtkWindow* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) return std::nullopt;
  return gdk_x11_window_get_xid(gdk_window);
}

void set_owner(GtkWindow* window, GtkWindow* owner) {
  gtk_window_set_transient_for(window, owner);
}

void set_no_activate(GtkWindow* window) {
  gtk_window_set_accept_focus(window, FALSE);
  gtk_window_set_focus_on_map(window, FALSE);
}

namespace {

constexpr const char* click_through_key = "tarnwick-click-through";

// A reparenting window manager (openbox, for one) copies the input shape to
// its frame only when it sees the shape change while it manages the window;
// a shape set before mapping would leave the frame catching the clicks. So
// the shape is set once more every time the window is mapped.
gboolean set_empty_input_shape_again(GtkWidget* widget, GdkEvent* /*event*/, gpointer /*data*/) {
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (gdk_window != nullptr) {
    cairo_region_t* empty = cairo_region_create();
    gdk_window_input_shape_combine_region(gdk_window, empty, 0, 0);
    cairo_region_destroy(empty);
  }
  return FALSE;
}

}  // namespace

void set_click_through(GtkWindow* window) {
  // GTK keeps the shape with the widget and applies it again whenever the
  // window is realized.
  cairo_region_t* empty = cairo_region_create();
  gtk_widget_input_shape_combine_region(GTK_WIDGET(window), empty);
  cairo_region_destroy(empty);
  if (g_object_get_data(G_OBJECT(window), click_through_key) == nullptr) {
    g_object_set_data(G_OBJECT(window), click_through_key, GINT_TO_POINTER(1));
    g_signal_connect(window, "map-event", G_CALLBACK(set_empty_input_shape_again), nullptr);
  }
}

}  // namespace platform
