/*
 * Carries out window and application calls by sending work to the GTK main thread. A Window holds
 * a label, not a widget, so change() and query() look up the WindowSlot when the work runs and
 * treat a missing or destroyed one as gone. Changes run at once on the main thread and are posted
 * from others; queries go through Runtime::ask and return a Result. AppHandle uses ask in the same
 * way for its window lookups. Callers see physical pixels and GTK works in logical ones, so
 * positions and sizes are scaled on the way.
 */
#include <gdk/gdkx.h>

#include <cmath>

#include "platform/user_dirs.h"
#include "shell/runtime.h"

namespace shell {

namespace {

// Runs a change on the live window, on the main thread.
void change(const std::shared_ptr<Runtime>& runtime, const std::string& label, std::function<void(WindowSlot&)> work) {
  // The lookup is inside the lambda because the window may be destroyed between the post and its
  // run; the captured pointer keeps the Runtime alive until then. A change to a window that is
  // gone does nothing and reports nothing.
  auto apply = [runtime, label, work = std::move(work)] {
    WindowSlot* slot = runtime->slot(label);
    if (slot != nullptr && !slot->destroyed) work(*slot);
  };
  if (runtime->on_main_thread()) {
    apply();
  } else {
    runtime->post(std::move(apply));
  }
}

// Callers must name T, as it cannot be deduced from a lambda passed for a std::function.
template <class T>
Result<T> query(const std::shared_ptr<Runtime>& runtime, const std::string& label,
                std::function<Result<T>(WindowSlot&)> read) {
  return runtime->ask<T>([runtime, label, read = std::move(read)]() -> Result<T> {
    WindowSlot* slot = runtime->slot(label);
    if (slot == nullptr || slot->destroyed) return Result<T>::fail("window " + label + " is gone");
    return read(*slot);
  });
}

// Realizing creates the GdkWindow without showing the widget, so a window not yet shown can still
// give its X11 id, monitor and frame. It does nothing when already realized.
GdkWindow* realized(WindowSlot& slot) {
  gtk_widget_realize(slot.window);
  return gtk_widget_get_window(slot.window);
}

}  // namespace

Window::Window(std::shared_ptr<Runtime> runtime, std::string label)
    : runtime_(std::move(runtime)), label_(std::move(label)) {}

void Window::show() const {
  change(runtime_, label_, [](WindowSlot& s) { gtk_widget_show(s.window); });
}

void Window::hide() const {
  change(runtime_, label_, [](WindowSlot& s) { gtk_widget_hide(s.window); });
}

void Window::minimize() const {
  change(runtime_, label_, [](WindowSlot& s) { gtk_window_iconify(GTK_WINDOW(s.window)); });
}

void Window::unminimize() const {
  change(runtime_, label_, [](WindowSlot& s) { gtk_window_deiconify(GTK_WINDOW(s.window)); });
}

void Window::set_focus() const {
  change(runtime_, label_, [](WindowSlot& s) { gtk_window_present(GTK_WINDOW(s.window)); });
}

void Window::set_position(PhysicalPosition position) const {
  change(runtime_, label_, [position](WindowSlot& s) {
    // gtk_window_move takes logical pixels: at scale 2, position 300,150 becomes 150,75. Integer
    // division drops the remainder, so 301 also gives 150. The lower bound of 1 rules out a
    // division by zero.
    const int scale = std::max(1, gtk_widget_get_scale_factor(s.window));
    gtk_window_move(GTK_WINDOW(s.window), position.x / scale, position.y / scale);
  });
}

Result<bool> Window::is_visible() const {
  return query<bool>(runtime_, label_, [](WindowSlot& s) { return Result<bool>::ok(gtk_widget_get_visible(s.window)); });
}

Result<bool> Window::is_minimized() const {
  return query<bool>(runtime_, label_, [](WindowSlot& s) {
    // Not realized here: a window without a GdkWindow cannot be iconified and answers false.
    GdkWindow* gdk = gtk_widget_get_window(s.window);
    const bool iconified = gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return Result<bool>::ok(iconified);
  });
}

Result<unsigned long> Window::native_handle() const {
  return query<unsigned long>(runtime_, label_, [](WindowSlot& s) {
    GdkWindow* gdk = realized(s);
    // On Wayland the GdkWindow is not an X11 one, and GDK_WINDOW_XID may only be used after this
    // check.
    if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return Result<unsigned long>::fail("the window has no X11 window");
    return Result<unsigned long>::ok(GDK_WINDOW_XID(gdk));
  });
}

Result<std::optional<Monitor>> Window::current_monitor() const {
  using Answer = std::optional<Monitor>;
  return query<Answer>(runtime_, label_, [](WindowSlot& s) {
    GdkWindow* gdk = realized(s);
    GdkMonitor* monitor = gdk == nullptr ? nullptr : gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
    // No monitor is a successful answer holding nullopt; a failed Result means the query itself
    // failed.
    if (monitor == nullptr) return Result<Answer>::ok(std::nullopt);
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    // The geometry is in logical pixels: an area 1920 wide at scale 2 is reported as 3840.
    const int scale = gdk_monitor_get_scale_factor(monitor);
    return Result<Answer>::ok(Monitor{{area.x * scale, area.y * scale}, {area.width * scale, area.height * scale},
                                      static_cast<double>(scale)});
  });
}

Result<PhysicalSize> Window::outer_size() const {
  return query<PhysicalSize>(runtime_, label_, [](WindowSlot& s) {
    GdkWindow* gdk = realized(s);
    GdkRectangle frame;
    // The extents include the window manager's frame, unlike the widget's own size.
    gdk_window_get_frame_extents(gdk, &frame);
    const int scale = gtk_widget_get_scale_factor(s.window);
    return Result<PhysicalSize>::ok({frame.width * scale, frame.height * scale});
  });
}

Result<PhysicalPosition> Window::outer_position() const {
  return query<PhysicalPosition>(runtime_, label_, [](WindowSlot& s) {
    GdkWindow* gdk = realized(s);
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    const int scale = gtk_widget_get_scale_factor(s.window);
    return Result<PhysicalPosition>::ok({frame.x * scale, frame.y * scale});
  });
}

GtkWindow* Window::gtk_window() const {
  // Off the main thread this gives nullptr without a lookup, since the slots and widgets belong to
  // that thread.
  WindowSlot* slot = runtime_->on_main_thread() ? runtime_->slot(label_) : nullptr;
  return slot == nullptr || slot->destroyed ? nullptr : GTK_WINDOW(slot->window);
}

// ---- AppHandle -------------------------------------------------------------

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  auto exists = runtime_->ask<bool>([rt = runtime_, label = std::string(label)] {
    WindowSlot* slot = rt->slot(label);
    return Result<bool>::ok(slot != nullptr && !slot->destroyed);
  });
  // A query that fails reads the same as an unknown label. The window may also go after this
  // check; the handle then finds no slot.
  if (!exists || !exists.value()) return std::nullopt;
  return Window(runtime_, std::string(label));
}

Result<std::vector<std::optional<WindowState>>> AppHandle::window_states(
    const std::vector<std::string>& labels) const {
  using States = std::vector<std::optional<WindowState>>;
  return runtime_->ask<States>([rt = runtime_, labels] {
    States states;
    for (const auto& label : labels) {
      WindowSlot* slot = rt->slot(label);
      if (slot == nullptr || slot->destroyed) {
        // The empty entry keeps the answer in step with labels, so entry i belongs to labels[i].
        states.emplace_back();
        continue;
      }
      WindowState state;
      state.visible = gtk_widget_get_visible(slot->window);
      GdkWindow* gdk = realized(*slot);
      state.minimized = gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
      if (gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) state.native_handle = GDK_WINDOW_XID(gdk);
      states.push_back(state);
    }
    return Result<States>::ok(std::move(states));
  });
}

std::vector<Window> AppHandle::windows() const {
  auto labels = runtime_->ask<std::vector<std::string>>([rt = runtime_] {
    std::vector<std::string> live;
    for (auto& s : rt->slots) {
      if (!s.destroyed) live.push_back(s.record.label);
    }
    return Result<std::vector<std::string>>::ok(live);
  });
  std::vector<Window> out;
  // If the query fails, the list is empty, just as when no window is left.
  if (labels) {
    for (auto& label : labels.value()) out.emplace_back(runtime_, label);
  }
  return out;
}

std::shared_ptr<void> AppHandle::managed(std::type_index type) const {
  // The lookup is by exact type, so state<T>() must name the type the value was registered under;
  // a base class finds nothing and gives nullptr.
  auto found = runtime_->managed.find(type);
  return found == runtime_->managed.end() ? nullptr : found->second;
}

std::string AppHandle::app_data_dir() const {
  return platform::app_data_dir(runtime_->context.config.identifier);
}

bool AppHandle::post(std::function<void()> work) const { return runtime_->post(std::move(work)); }

bool AppHandle::on_main_thread() const { return runtime_->on_main_thread(); }

std::uint64_t main_thread_round_trips_of_this_thread() { return round_trips_of_this_thread(); }

void AppHandle::exit(int code) const {
  // The copy lets the posted work keep the Runtime alive even if this handle is gone by then.
  auto rt = runtime_;
  if (rt->on_main_thread()) return rt->shut_down_soon(code);
  // The loop is gone: nothing will answer, so clean up here and end now.
  if (!rt->post([rt, code] { rt->shut_down(code); })) end_process(code);
}

}  // namespace shell
