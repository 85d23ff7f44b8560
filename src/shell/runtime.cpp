#include "shell/runtime.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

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
  }
  end_process(code);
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
