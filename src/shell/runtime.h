#pragma once
// The running shell's state, shared by the handles. Private to src/shell.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/edge_failure.h"
#include "shell/shell.h"
#include "platform/secret_store.h"

namespace shell {

struct WindowSlot {
  config::WindowRecord record;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool destroyed = false;
  // Ids of the page's listeners for this window's close request; while there
  // is one, a close request goes to the page instead of closing the window.
  std::set<std::uint64_t> close_listeners;
};

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  Runtime(config::ApplicationContext context, std::vector<std::unique_ptr<Plugin>> plugins,
          std::unordered_map<std::type_index, std::shared_ptr<void>> managed, CommandHandler handler,
          PluginAccessCheck access);

  config::ApplicationContext context;
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::unordered_map<std::type_index, std::shared_ptr<void>> managed;
  CommandHandler invoke_handler;
  PluginAccessCheck plugin_access;
  std::thread::id main_thread = std::this_thread::get_id();
  WebKitWebContext* web_context = nullptr;
  // The bearer token's protected store, shared by every page; none when the
  // application gave none.
  std::shared_ptr<platform::SerialSecretStore> token_store;

  // Main thread only.
  std::vector<WindowSlot> slots;
  // Raised before each change of the stored token; pages hold the token they
  // read only while no change came after their read (bridge_script.h).
  std::uint64_t token_epoch = 0;
  WindowSlot* slot(std::string_view label);

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

  // Posts work to the main loop while it runs; false once it has stopped.
  bool post(std::function<void()> work);

  // Runs `query` on the main thread and waits for its answer; fails at once
  // when the loop is not running or stops before answering.
  template <class T>
  Result<T> ask(std::function<Result<T>()> query);

  void set_running(bool running);

  // Orderly end: plug-ins clean up, the web engine stops (its storage
  // written), then the process ends. Main thread only.
  [[noreturn]] void shut_down(int code);

  // Schedules shut_down(code) on the main loop, so it runs outside the
  // signal handler that asks for it (a page's command, a window's destroy):
  // the web engine can only wind down once those have returned.
  void shut_down_soon(int code);

  // True from the start of the orderly end.
  bool shutting_down() const { return shutting_down_; }

 private:
  std::mutex mutex_;
  bool running_ = false;
  std::uint64_t next_waiter_ = 0;
  std::map<std::uint64_t, std::function<void()>> waiters_;  // fail callbacks of pending queries
  bool shutting_down_ = false;

  std::uint64_t add_waiter(std::function<void()> fail);
  void remove_waiter(std::uint64_t id);
  void stop_web_engine();
};

inline std::uint64_t& round_trips_of_this_thread() {
  thread_local std::uint64_t count = 0;
  return count;
}

inline constexpr const char* kLoopStopped = "the event loop is not running";

template <class T>
Result<T> Runtime::ask(std::function<Result<T>()> query) {
  if (on_main_thread()) return query();
  auto answer = std::make_shared<std::promise<Result<T>>>();
  auto settled = std::make_shared<std::atomic<bool>>(false);
  auto settle = [answer, settled](Result<T> result) {
    if (!settled->exchange(true)) answer->set_value(std::move(result));
  };
  auto future = answer->get_future();
  const std::uint64_t waiter = add_waiter([settle] { settle(Result<T>::fail(kLoopStopped)); });
  if (waiter == 0) return Result<T>::fail(kLoopStopped);
  ++round_trips_of_this_thread();
  post([this, query = std::move(query), settle, waiter] {
    try {
      settle(query());
    } catch (...) {
      settle(Result<T>::fail("window query failed: " + platform::exception_text(std::current_exception())));
    }
    remove_waiter(waiter);
  });
  return future.get();
}

}  // namespace shell
