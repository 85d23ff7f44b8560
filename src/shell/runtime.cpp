#include "shell/runtime.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "platform/child_processes.h"

namespace shell {

Runtime::Runtime(config::ApplicationContext context_, std::vector<std::unique_ptr<Plugin>> plugins_,
                 std::unordered_map<std::type_index, std::shared_ptr<void>> managed_, CommandHandler handler,
                 PluginAccessCheck access)
    : context(std::move(context_)),
      plugins(std::move(plugins_)),
      managed(std::move(managed_)),
      invoke_handler(std::move(handler)),
      plugin_access(std::move(access)) {}

WindowSlot* Runtime::slot(std::string_view label) {
  for (auto& s : slots) {
    if (s.record.label == label) return &s;
  }
  return nullptr;
}

namespace {
gboolean run_posted(gpointer data) {
  platform::run_guarded("work posted to the main thread", [data] { (*static_cast<std::function<void()>*>(data))(); });
  return G_SOURCE_REMOVE;
}
void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }
}  // namespace

bool Runtime::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (!running_) return false;
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)), delete_posted);
  return true;
}

std::uint64_t Runtime::add_waiter(std::function<void()> fail) {
  std::lock_guard lock(mutex_);
  if (!running_) return 0;
  const std::uint64_t id = ++next_waiter_;
  waiters_.emplace(id, std::move(fail));
  return id;
}

void Runtime::remove_waiter(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  waiters_.erase(id);
}

void Runtime::set_running(bool running) {
  std::map<std::uint64_t, std::function<void()>> waiting;
  {
    std::lock_guard lock(mutex_);
    running_ = running;
    if (!running) waiting.swap(waiters_);
  }
  for (auto& [id, fail] : waiting) fail();
}

void Runtime::shut_down(int code) {
  if (!shutting_down_) {
    shutting_down_ = true;
    set_running(false);
    AppHandle app(shared_from_this());
    for (auto& plugin : plugins) {
      platform::run_guarded("clean-up of plug-in " + plugin->name(), [&] { plugin->exiting(app); });
    }
    platform::run_guarded("stop of the web engine", [&] { stop_web_engine(); });
  }
  end_process(code);
}

// WebKit's network process writes web storage about a second after a change
// and finishes those writes when the last user of the web context goes away;
// it then ends by itself. Ending our process first would leave it behind, and
// anything that ends our process group then (a session manager, a test) would
// lose a setting the user changed just before quitting.
namespace {
// The web engine's helper programs (WebKitNetworkProcess, WebKitWebProcess).
constexpr std::string_view kWebEngineHelperPrefix = "WebKit";
}  // namespace

void Runtime::stop_web_engine() {
  if (web_context == nullptr) return;
  for (auto& slot : slots) {
    if (!slot.destroyed) gtk_widget_destroy(slot.window);
  }
  g_object_unref(web_context);
  web_context = nullptr;
  // The web engine finishes on this thread's main loop, and GLib reaps its
  // processes there. Nothing of ours runs there any more: posts are refused
  // since the loop stopped running, and the windows are gone.
  constexpr gint64 limit_us = 5 * G_USEC_PER_SEC;
  const gint64 deadline = g_get_monotonic_time() + limit_us;
  while (platform::count_children_named(kWebEngineHelperPrefix) > 0) {
    if (g_get_monotonic_time() > deadline) {
      std::cerr << "the web engine's processes did not end within " << limit_us / G_USEC_PER_SEC << " s\n";
      return;
    }
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(10 * 1000);
  }
}

void Runtime::shut_down_soon(int code) {
  struct Request {
    std::shared_ptr<Runtime> runtime;
    int code;
  };
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        const auto* request = static_cast<Request*>(data);
        request->runtime->shut_down(request->code);
      },
      new Request{shared_from_this(), code}, nullptr);
}

void end_process(int code) {
  std::cout.flush();
  std::cerr.flush();
  // Only the output streams: flushing every stream would wait for the lock of
  // one that a detached thread holds while it blocks reading.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

}  // namespace shell
