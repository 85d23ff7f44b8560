#pragma once
// Our desktop web-view shell over GTK 3 and WebKitGTK: windows built from
// records, embedded assets served from the app's own origin, a command bridge
// from page scripts to native handlers, managed state, plug-ins and a set-up
// hook. It knows nothing of the application it hosts.
//
// What a page of our origin gets (window.__TARNWICK__): its label; invoke()
// for native commands and for plug-in commands "plugin:NAME|COMMAND", each
// plug-in call checked by the access check against the window's label;
// listen() for shell events ("close-requested" while the page listens takes
// over its window's close requests); tokenStore over the store the
// application gives the builder.
//
// Threads: GTK runs on the main thread only. Window changes requested from
// other threads are posted to it; queries from other threads wait for its
// answer and fail at once when the event loop is not running.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/app_config.h"
#include "config/command_access.h"
#include "platform/secret_store.h"
#include "shell/result.h"

typedef struct _GtkWindow GtkWindow;

namespace shell {

using Json = nlohmann::ordered_json;

// The origin our pages are served from.
inline constexpr std::string_view kAppScheme = "tarnwick";
inline constexpr std::string_view kAppOrigin = "tarnwick://localhost";

struct PhysicalPosition {
  int x = 0;
  int y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
  int width = 0;
  int height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct Monitor {
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1.0;
};

// A window's state as one query reads it.
struct WindowState {
  bool visible = false;
  bool minimized = false;
  std::optional<unsigned long> native_handle;  // the X11 window id, when it has one
};

class Runtime;  // the running shell; private to the shell

// A handle to one window by label, usable from any thread.
class Window {
 public:
  Window(std::shared_ptr<Runtime> runtime, std::string label);

  const std::string& label() const { return label_; }

  // Changes: carried out on the main thread; not waited for.
  void show() const;
  void hide() const;
  void minimize() const;
  void unminimize() const;
  void set_focus() const;
  void set_position(PhysicalPosition position) const;

  // Queries: answered by the main thread.
  Result<bool> is_visible() const;
  Result<bool> is_minimized() const;
  Result<unsigned long> native_handle() const;  // the X11 window id
  Result<std::optional<Monitor>> current_monitor() const;
  Result<PhysicalSize> outer_size() const;
  Result<PhysicalPosition> outer_position() const;

  // The GTK window; for code already on the main thread (the set-up hook).
  GtkWindow* gtk_window() const;

 private:
  std::shared_ptr<Runtime> runtime_;
  std::string label_;
};

// The answer of a call a page always makes right after this one, sent along
// with this one's answer: the page's bridge then answers the next call of
// `command` with exactly `args` by itself, without a round trip: with `value`,
// or with the error text `value` when `ok` is false. A call of `forget_on`
// with the same `args` drops it. Given only where the window may call
// `command`; otherwise it is left out.
struct AnswerAhead {
  std::string command;
  Json args;
  Json value;
  std::string forget_on;
  bool ok = true;
};

// A command call's single answer; may be given from any thread.
class Responder {
 public:
  using DeliverAhead = std::function<void(Json value, std::vector<AnswerAhead> ahead)>;
  // Whether the calling window may make the call named itself; main thread.
  using MayCall = std::function<bool(const std::string& command)>;
  explicit Responder(std::function<void(bool ok, Json value_or_error)> deliver, DeliverAhead deliver_ahead = {},
                     MayCall may_call = {});
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept = default;
  ~Responder();

  void resolve(Json value);
  void reject(std::string error);

  // Whether an answer ahead of `command` would reach the page; where it would
  // not, that call must find its answer on the native side as usual. Asked
  // on the main thread, while the call is being handled.
  bool takes_answers_ahead(const std::string& command) const {
    return deliver_ahead_ && may_call_ && may_call_(command);
  }
  // resolve(value), with the answers of the next calls along.
  void resolve(Json value, std::vector<AnswerAhead> ahead);

 private:
  std::function<void(bool, Json)> deliver_;
  DeliverAhead deliver_ahead_;
  MayCall may_call_;
};

struct Invocation {
  std::string command;
  Json args;  // one JSON object keyed by argument name
  std::string window_label;
  Responder responder;
  // For a plug-in command: the scopes its grant carries (the command's own,
  // then its plug-in's), which bound what the plug-in may do for this call.
  std::vector<config::ScopeGrant> scopes;
};

class AppHandle;

// Answers whether it takes the command; one that takes it answers through
// the invocation's responder, now or later.
using CommandHandler = std::function<bool(const AppHandle&, Invocation&)>;

// Runs once on the main thread after the windows exist; an error text stops the program.
using SetupHook = std::function<std::optional<std::string>(const AppHandle&)>;

// What a plug-in may change about a window before it is first shown.
struct WindowStartState {
  bool visible = true;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  virtual void initialise(const AppHandle&) {}
  // Called on the main thread when a window has been built, before it is shown.
  virtual void window_created(const AppHandle&, const Window&, WindowStartState&) {}
  // Script command "plugin:NAME|command", already allowed for the caller.
  virtual bool handle(const AppHandle&, const std::string& /*command*/, Invocation&) { return false; }
  // Called on the main thread when a window's page is replaced by a new
  // document (a reload after its web process ended, say): what the old page
  // set up for itself ends with it.
  virtual void page_replaced(const AppHandle&, const std::string& /*label*/) {}
  // Called on the main thread when the program is about to end.
  virtual void exiting(const AppHandle&) {}
  // Scripts added to every page of our origin, after the page bridge and
  // before the page's own scripts.
  virtual std::vector<std::string> page_scripts() const { return {}; }
  // A link to an http(s) address outside our origin that the user followed in
  // a page. A plug-in that opens links takes it (true) and opens it off the
  // GTK thread; called on the main thread.
  virtual bool open_link(const std::string& /*uri*/) { return false; }
};

// The answer of the access check for one plug-in call: a refusal text, or
// the scopes that travel with the call.
struct PluginAccess {
  std::optional<std::string> refusal;
  std::vector<config::ScopeGrant> scopes;
};

// Decides whether a window may call a plug-in command ("plugin:NAME|COMMAND").
using PluginAccessCheck = std::function<PluginAccess(const std::string& window_label, bool our_origin,
                                                     const std::string& plugin, const std::string& command,
                                                     const Json& args)>;

// The access check of a command authority: the calling window's label and
// whether the page is one of ours decide, as the authority's grants say.
PluginAccessCheck authority_access_check(std::shared_ptr<const config::CommandAuthority> authority);

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<Runtime> runtime) : runtime_(std::move(runtime)) {}

  std::optional<Window> get_window(std::string_view label) const;
  std::vector<Window> windows() const;
  // The states of the windows named, in their order, answered by the main
  // thread in one query: an entry is nullopt for a window that is gone.
  Result<std::vector<std::optional<WindowState>>> window_states(const std::vector<std::string>& labels) const;

  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(managed(typeid(T)));
  }

  // The per-user application-data folder named after the application identifier.
  std::string app_data_dir() const;

  // Runs `work` on the main thread; false when the event loop no longer runs.
  bool post(std::function<void()> work) const;

  // Sends an event to the listeners of every page; from any thread.
  void emit(const std::string& event, const Json& payload) const;
  // Sends an event to the listeners of one window's page; from any thread.
  void emit_to(const std::string& label, const std::string& event, const Json& payload) const;

  // Ends the program with `code` after an orderly clean-up; from any thread.
  void exit(int code) const;

  bool on_main_thread() const;

 private:
  std::shared_ptr<void> managed(std::type_index type) const;
  std::shared_ptr<Runtime> runtime_;
};

class Builder {
 public:
  Builder();
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    managed_.emplace(typeid(T), std::move(value));
    return *this;
  }
  Builder& invoke_handler(CommandHandler handler);
  Builder& setup(SetupHook hook);
  Builder& plugin_access(PluginAccessCheck check);
  // The protected store behind the pages' tokenStore.
  Builder& token_store(std::shared_ptr<platform::SerialSecretStore> store);

  // Builds the application and runs its event loop on this thread until the
  // program ends; never returns. A failure to start prints `failure_prefix`
  // with the cause and ends the process with status 101.
  [[noreturn]] void run(config::ApplicationContext context);

  std::size_t plugin_count() const { return plugins_.size(); }
  std::vector<std::string> plugin_names() const;
  std::size_t managed_count() const { return managed_.size(); }

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> managed_;
  CommandHandler invoke_handler_;
  SetupHook setup_hook_;
  PluginAccessCheck plugin_access_;
  std::shared_ptr<platform::SerialSecretStore> token_store_;
};

// How many times the calling thread has waited for the main thread to answer
// a query (window lookups and window queries); for diagnostics and tests.
std::uint64_t main_thread_round_trips_of_this_thread();

// Ends the process now with `code`, flushing standard streams first. Used
// after clean-up so detached threads never race static destructors.
[[noreturn]] void end_process(int code);

}  // namespace shell
