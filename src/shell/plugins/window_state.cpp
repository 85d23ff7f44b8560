#include "shell/plugins/window_state.h"

#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <iostream>

namespace shell {

namespace {

struct Tracker {
  std::map<std::string, WindowGeometry>* current;
  std::string label;
  bool closing = false;
};

void capture(GtkWindow* window, WindowGeometry& geometry) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  const GdkWindowState state = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState(0);
  geometry.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  geometry.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  geometry.visible = gtk_widget_get_visible(GTK_WIDGET(window));
  geometry.decorated = gtk_window_get_decorated(window);
  if (!geometry.visible) return;  // a hidden window keeps its last place
  gtk_window_get_size(window, &geometry.width, &geometry.height);
  gtk_window_get_position(window, &geometry.x, &geometry.y);
  if (!geometry.maximized && !geometry.fullscreen) {
    geometry.prev_x = geometry.x;
    geometry.prev_y = geometry.y;
  }
}

gboolean on_window_event(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* tracker = static_cast<Tracker*>(data);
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

void on_visibility_changed(GtkWidget* widget, gpointer data) { on_window_event(widget, nullptr, data); }

bool read_geometry(const nlohmann::json& value, WindowGeometry& out) {
  if (!value.is_object()) return false;
  auto integer = [&](const char* key, int& field) {
    if (!value.contains(key) || !value[key].is_number_integer()) return false;
    field = value[key].get<int>();
    return true;
  };
  auto flag = [&](const char* key, bool& field) {
    if (!value.contains(key) || !value[key].is_boolean()) return false;
    field = value[key].get<bool>();
    return true;
  };
  return integer("width", out.width) && integer("height", out.height) && integer("x", out.x) &&
         integer("y", out.y) && integer("prev_x", out.prev_x) && integer("prev_y", out.prev_y) &&
         flag("maximized", out.maximized) && flag("visible", out.visible) && flag("decorated", out.decorated) &&
         flag("fullscreen", out.fullscreen);
}

// Size, place, decorations, maximized and fullscreen; visibility is the caller's.
void apply_geometry(GtkWindow* gtk, const WindowGeometry& g) {
  gtk_window_set_position(gtk, GTK_WIN_POS_NONE);
  gtk_window_set_decorated(gtk, g.decorated);
  if (g.width > 0 && g.height > 0) {
    gtk_window_set_default_size(gtk, g.width, g.height);
    gtk_window_resize(gtk, g.width, g.height);
  }
  gtk_window_move(gtk, g.maximized || g.fullscreen ? g.prev_x : g.x, g.maximized || g.fullscreen ? g.prev_y : g.y);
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

std::map<std::string, WindowGeometry> read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  const auto file = nlohmann::json::parse(in, nullptr, false);
  if (file.is_discarded()) {
    std::cerr << "window-state: ignoring unreadable " << path << "\n";
    return {};
  }
  return geometry_from_json(file);
}

}  // namespace

nlohmann::ordered_json geometry_to_json(const std::map<std::string, WindowGeometry>& windows) {
  nlohmann::ordered_json file = nlohmann::ordered_json::object();
  for (const auto& [label, g] : windows) {
    file[label] = {{"width", g.width},         {"height", g.height},   {"x", g.x},
                   {"y", g.y},                 {"prev_x", g.prev_x},   {"prev_y", g.prev_y},
                   {"maximized", g.maximized}, {"visible", g.visible}, {"decorated", g.decorated},
                   {"fullscreen", g.fullscreen}};
  }
  return file;
}

std::map<std::string, WindowGeometry> geometry_from_json(const nlohmann::json& file) {
  std::map<std::string, WindowGeometry> windows;
  if (!file.is_object()) return windows;
  for (const auto& [label, value] : file.items()) {
    WindowGeometry geometry;
    if (read_geometry(value, geometry)) windows.emplace(label, geometry);
  }
  return windows;
}

void WindowStatePlugin::initialise(const AppHandle& app) {
  path_ = app.app_data_dir() + "/" + kFileName;
  saved_ = read_file(path_);
}

void WindowStatePlugin::window_created(const AppHandle&, const Window& window, WindowStartState& start) {
  GtkWindow* gtk = window.gtk_window();
  if (gtk == nullptr) return;
  auto* tracker = new Tracker{&current_, window.label()};
  g_signal_connect(gtk, "configure-event", G_CALLBACK(on_window_event), tracker);
  g_signal_connect(gtk, "window-state-event", G_CALLBACK(on_window_event), tracker);
  g_signal_connect(gtk, "show", G_CALLBACK(on_visibility_changed), tracker);
  g_signal_connect(gtk, "delete-event", G_CALLBACK(on_close), tracker);
  g_signal_connect_data(gtk, "hide", G_CALLBACK(on_visibility_changed), tracker,
                        [](gpointer data, GClosure*) { delete static_cast<Tracker*>(data); }, GConnectFlags(0));

  auto found = saved_.find(window.label());
  if (found == saved_.end()) {
    capture(gtk, current_[window.label()]);
    return;
  }
  const WindowGeometry& g = found->second;
  current_[window.label()] = g;
  apply_geometry(gtk, g);
  start.visible = g.visible;
}

void WindowStatePlugin::exiting(const AppHandle&) {
  if (auto error = save()) std::cerr << "window-state: " << *error << "\n";
}

std::optional<std::string> WindowStatePlugin::save() const {
  if (path_.empty()) return "no app data folder";
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), error);
  // Written beside and renamed over, so a crash never leaves half a file.
  const std::string temporary = path_ + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << geometry_to_json(current_).dump(2);
    if (!out) return "cannot write " + temporary;
  }
  std::filesystem::rename(temporary, path_, error);
  if (error) return "cannot save " + path_ + ": " + error.message();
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
    return false;
  }
  return true;
}

void WindowStatePlugin::restore(const AppHandle& app, Invocation& call) const {
  const Json& label = call.args.contains("label") ? call.args["label"] : Json();
  if (!label.is_string()) return call.responder.reject("restore_state needs a window label");
  const auto window = app.get_window(label.get<std::string>());
  GtkWindow* gtk = window ? window->gtk_window() : nullptr;
  if (gtk == nullptr) return call.responder.reject("window " + label.get<std::string>() + " not found");
  const auto saved = read_file(path_);
  if (const auto found = saved.find(label.get<std::string>()); found != saved.end()) {
    apply_geometry(gtk, found->second);
    if (found->second.visible) {
      gtk_widget_show(GTK_WIDGET(gtk));
    } else {
      gtk_widget_hide(GTK_WIDGET(gtk));
    }
  }
  call.responder.resolve(nullptr);
}

}  // namespace shell
