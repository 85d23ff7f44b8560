/*
 * Keeps a running copy of window geometry from GTK signals and carries it to and from a JSON file.
 * initialise has to come first: it sets path_ and loads saved_, which window_created consults to
 * place a window and seed current_. From then on the signal handlers update current_ through a
 * Tracker, and save merges it over saved_, writes the result and takes that text as the new
 * saved_. The restore_state command reads the file again instead. Nothing locks saved_ or
 * current_, so calls must not overlap across threads.
 */
#include "shell/plugins/window_state.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "platform/atomic_file.h"

namespace shell {

namespace {

// One per window, shared by its five signal handlers. It points into the plug-in's current_, so
// the plug-in must outlive these connections.
struct Tracker {
  std::map<std::string, WindowGeometry>* current;
  std::string label;
  bool closing = false;
};

void capture(GtkWindow* window, WindowGeometry& geometry) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  // Before the widget is realized there is no GdkWindow, and the window counts as neither
  // maximized nor fullscreen.
  const GdkWindowState state = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState(0);
  geometry.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  geometry.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  geometry.visible = gtk_widget_get_visible(GTK_WIDGET(window));
  geometry.decorated = gtk_window_get_decorated(window);
  if (!geometry.visible) return;  // a hidden window keeps its last place
  gtk_window_get_size(window, &geometry.width, &geometry.height);
  gtk_window_get_position(window, &geometry.x, &geometry.y);
  // prev_x and prev_y stay at the last normal place: a window at 200,150 that gets maximized to
  // 0,0 is kept with x 0 and prev_x 200.
  if (!geometry.maximized && !geometry.fullscreen) {
    geometry.prev_x = geometry.x;
    geometry.prev_y = geometry.y;
  }
}

gboolean on_window_event(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* tracker = static_cast<Tracker*>(data);
  // Tear-down raises these signals too, and recording them would mark the window as hidden.
  // Returning FALSE lets GTK go on handling the event.
  if (tracker->closing || gtk_widget_in_destruction(widget)) return FALSE;
  capture(GTK_WINDOW(widget), (*tracker->current)[tracker->label]);
  return FALSE;
}

// A close that goes ahead tears the window down, which hides it first; what
// is saved is how it stood when the user closed it.
gboolean on_close(GtkWidget* widget, GdkEvent* event, gpointer data) {
  on_window_event(widget, event, data);
  static_cast<Tracker*>(data)->closing = true;
  return FALSE;
}

// "show" and "hide" pass no event, so they need a handler of this shape.
void on_visibility_changed(GtkWidget* widget, gpointer data) { on_window_event(widget, nullptr, data); }

// X11 carries sizes and positions in 16 bits; a file that says more is
// brought within what a screen can show.
int screen_coordinate(int value) { return std::clamp(value, -16384, 16384); }
// GTK wants sizes of at least 1, hence the different lower bound; 40000 becomes 16384.
int screen_length(int value) { return std::clamp(value, 1, 16384); }

// Size, place, decorations, maximized and fullscreen; visibility is the caller's.
void apply_geometry(GtkWindow* gtk, const WindowGeometry& g) {
  gtk_window_set_position(gtk, GTK_WIN_POS_NONE);
  gtk_window_set_decorated(gtk, g.decorated);
  // A window captured while hidden and never shown has size 0 by 0; its present size is then left
  // alone.
  if (g.width > 0 && g.height > 0) {
    gtk_window_set_default_size(gtk, screen_length(g.width), screen_length(g.height));
    gtk_window_resize(gtk, screen_length(g.width), screen_length(g.height));
  }
  // For a maximized or fullscreen window x and y describe the enlarged state, so the move uses the
  // last normal place, the one to go back to afterwards.
  const bool restored_place = g.maximized || g.fullscreen;
  gtk_window_move(gtk, screen_coordinate(restored_place ? g.prev_x : g.x),
                  screen_coordinate(restored_place ? g.prev_y : g.y));
  if (g.maximized) {
    gtk_window_maximize(gtk);
  } else {
    gtk_window_unmaximize(gtk);
  }
  if (g.fullscreen) {
    gtk_window_fullscreen(gtk);
  } else {
    gtk_window_unfullscreen(gtk);
  }
}

void log_line(const std::string& text) { std::cerr << "window-state: " << text << std::endl; }

// What the file holds. A file that cannot be read or understood counts as
// absent, and why is logged; a missing file is simply absent.
WindowStateFile load(const std::string& path) {
  gchar* contents = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  if (!g_file_get_contents(path.c_str(), &contents, &length, &error)) {
    WindowStateFile file;
    if (!g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
      file.damage = error->message;
      log_line("starting without the saved window state: " + *file.damage);
    }
    g_error_free(error);
    return file;
  }
  // The view borrows the buffer, so the buffer is freed only after parsing. Passing the length
  // keeps a zero byte from cutting the text short.
  WindowStateFile file = read_window_state(std::string_view(contents, length));
  g_free(contents);
  if (file.damage) log_line("starting without the saved window state: " + path + " is unreadable: " + *file.damage);
  return file;
}

}  // namespace

WindowStatePlugin::WindowStatePlugin(std::set<std::string> always_shown) : always_shown_(std::move(always_shown)) {}

bool WindowStatePlugin::shown(const std::string& label, const WindowGeometry& geometry) const {
  return geometry.visible || always_shown_.count(label) != 0;
}

void WindowStatePlugin::initialise(const AppHandle& app) {
  path_ = app.app_data_dir() + "/" + kFileName;
  saved_ = load(path_);
}

void WindowStatePlugin::window_created(const AppHandle&, const Window& window, WindowStartState& start) {
  GtkWindow* gtk = window.gtk_window();
  if (gtk == nullptr) return;
  auto* tracker = new Tracker{&current_, window.label()};
  g_signal_connect(gtk, "configure-event", G_CALLBACK(on_window_event), tracker);
  g_signal_connect(gtk, "window-state-event", G_CALLBACK(on_window_event), tracker);
  g_signal_connect(gtk, "show", G_CALLBACK(on_visibility_changed), tracker);
  g_signal_connect(gtk, "delete-event", G_CALLBACK(on_close), tracker);
  // Only this connection carries a destroy notify, so the tracker that all five share is deleted
  // once.
  g_signal_connect_data(gtk, "hide", G_CALLBACK(on_visibility_changed), tracker,
                        [](gpointer data, GClosure*) { delete static_cast<Tracker*>(data); }, GConnectFlags(0));

  if (saved_.unreadable.count(window.label()) != 0) {
    log_line("the saved entry of " + window.label() + " is unreadable; the window starts as configured");
  }
  auto found = saved_.windows.find(window.label());
  if (found == saved_.windows.end()) {
    capture(gtk, current_[window.label()]);
    return;
  }
  const WindowGeometry& g = found->second;
  // Seeding from the file matters for a window that stays hidden: capture skips its size and
  // place, and without this the next save would write zeros over them.
  current_[window.label()] = g;
  apply_geometry(gtk, g);
  start.visible = shown(window.label(), g);
}

void WindowStatePlugin::exiting(const AppHandle&) {
  if (auto error = save()) log_line(*error);
}

// Returns nothing on success. saved_ changes only after the file has been replaced, so a failed
// save can be tried again with the same entries.
std::optional<std::string> WindowStatePlugin::save() {
  if (path_.empty()) return "no app data folder";
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), error);
  if (writing_loses_damaged_state(saved_, current_)) {
    // What could not be read is kept for the user, never written over.
    const std::string aside = path_ + ".bad";
    // With ENOENT there is no old file to keep, so writing goes on. Any other failure returns
    // before the write and leaves the old file in place.
    if (::rename(path_.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
      return "cannot keep the unreadable " + path_ + " as " + aside + ": " + std::strerror(errno) +
             "; it stays as it is";
    }
    log_line("kept the unreadable " + path_ + " as " + aside);
  }
  const std::string text = window_state_text(saved_, current_);
  // Written beside and renamed over, so a crash never leaves half a file.
  if (auto failure = platform::replace_file(path_, text, 0644, path_); !failure.empty()) return failure;
  // Now saved_ matches the file. Damage that was just set aside is forgotten, so the next save
  // does not move the good file to ".bad".
  saved_ = read_window_state(text);
  return std::nullopt;
}

// filename -> the file's name; save_window_state -> writes every window's
// geometry now; restore_state {label} -> puts the window back as the file says.
bool WindowStatePlugin::handle(const AppHandle& app, const std::string& command, Invocation& call) {
  if (command == "filename") {
    call.responder.resolve(kFileName);
  } else if (command == "save_window_state") {
    const auto error = save();
    if (error) {
      call.responder.reject("Could not save the window state: " + *error);
    } else {
      call.responder.resolve(nullptr);
    }
  } else if (command == "restore_state") {
    restore(app, call);
  } else {
    // False means the command is unknown here; a known command that fails is answered through
    // reject and still returns true.
    return false;
  }
  return true;
}

void WindowStatePlugin::restore(const AppHandle& app, Invocation& call) const {
  const auto label = restore_state_label(call.args);
  if (!label) return call.responder.reject("restore_state needs a window label");
  const auto window = app.get_window(*label);
  GtkWindow* gtk = window ? window->gtk_window() : nullptr;
  if (gtk == nullptr) return call.responder.reject("window " + *label + " not found");
  // Read afresh, so the window gets what the file holds now, not what it held at start.
  const auto saved = load(path_);
  if (const auto found = saved.windows.find(*label); found != saved.windows.end()) {
    apply_geometry(gtk, found->second);
    // The same rule as at start, so a window in always_shown_ is not hidden by its entry.
    if (shown(found->first, found->second)) {
      gtk_widget_show(GTK_WIDGET(gtk));
    } else {
      gtk_widget_hide(GTK_WIDGET(gtk));
    }
  }
  // A window without a readable entry stays as it is, and the command still succeeds.
  call.responder.resolve(nullptr);
}

}  // namespace shell
