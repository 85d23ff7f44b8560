/*
 * Looks up a page's command by its exact name in two tables and answers it through the call's
 * responder. Handlers in the first table run on the calling thread and are answered before
 * app_invoke_handler returns. Those in the second are coroutines spawned on the run time, where
 * answer_when_done awaits the body and then responds. Both kinds produce the same Answer, so
 * argument errors and voice errors reach the page as rejections in one way. Desktop-wide X calls
 * are posted to a thread of their own.
 */
#include "app/command_dispatcher.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <functional>
#include <map>

#include "app/command_args.h"
#include "app/overlay_preferences.h"
#include "app/overlay_rules.h"
#include "app/raise_window.h"
#include "app/window_setup.h"
#include "platform/desktop_thread.h"
#include "platform/edge_failure.h"
#include "platform/x11_desktop.h"
#include "voice/manager/voice_manager.h"

namespace app {

namespace {

using Answer = shell::Result<Json>;
using AnswerTask = asio::awaitable<Answer>;

Answer null_answer() { return Answer::ok(nullptr); }

// The voice module answers JSON text; the page gets it as a JSON value.
Answer from_voice(const voice::CommandAnswer& answer) {
  if (!answer.ok()) return Answer::fail(answer.error());
  // Json::parse throws on text that is not JSON; in a task, answer_when_done turns that into a
  // rejection.
  return Answer::ok(Json::parse(answer.value()));
}

// The shared pointer is gone when this returns, so the reference relies on the app's state keeping
// the manager alive. Coroutines that await the voice module pass shared_voice_manager instead,
// which hands over a share of the ownership for the time they are suspended.
voice::VoiceManager& voice_manager(const shell::AppHandle& app) { return *app.state<voice::VoiceManager>(); }
std::shared_ptr<voice::VoiceManager> shared_voice_manager(const shell::AppHandle& app) {
  return app.state<voice::VoiceManager>();
}

// ---- commands that run at once, on the main thread -------------------------

Answer run_voice_settings(const shell::AppHandle& app, const Json&) {
  return from_voice(voice::voice_settings(voice_manager(app)));
}

Answer run_raise_dashboard(const shell::AppHandle& app, const Json&) { return raise_dashboard(app); }

Answer run_shutdown_companion(const shell::AppHandle& app, const Json&) { return shutdown_companion(app); }

Answer run_voice_set_ptt_binding(const shell::AppHandle& app, const Json& args) {
  auto shortcut = optional_arg<std::string>(args, "voice_set_ptt_binding", "shortcut");
  // This tests whether reading succeeded, not whether a shortcut was given: a missing or null key
  // passes as nullopt and goes on to the voice module, while a number, say, is rejected here.
  if (!shortcut) return Answer::fail(shortcut.error());
  return from_voice(voice::voice_set_ptt_binding(voice_manager(app), shortcut.value()));
}

Answer run_set_prime_overlay_enabled(const shell::AppHandle& app, const Json& args) {
  auto enabled = required_arg<bool>(args, "set_prime_overlay_enabled", "enabled");
  if (!enabled) return Answer::fail(enabled.error());
  return set_prime_overlay_enabled(app, enabled.value());
}

// ---- commands that run as tasks --------------------------------------------
// Coroutines are named functions taking their arguments by value.

AnswerTask run_voice_status(shell::AppHandle app, Json) {
  voice::CommandAnswer answer = co_await voice::voice_status(shared_voice_manager(app));
  co_return from_voice(answer);
}

// A task rather than a call on the main thread: a sound server that does not
// answer must not freeze the windows.
AnswerTask run_voice_devices(shell::AppHandle app, Json) {
  voice::CommandAnswer answer = co_await voice::voice_devices(shared_voice_manager(app));
  co_return from_voice(answer);
}

// A record argument read by the voice module's own reader, whose message is the cause.
template <class Record>
shell::Result<Record> required_record(const Json& args, std::string_view command, std::string_view key) {
  // Works like required_arg, but the record's from_json reports a bad value through its result.
  // Without the key, voice_connect answers "invalid args `credentials` for command
  // `voice_connect`: command voice_connect missing required key credentials".
  const auto found = args.find(key);
  if (found == args.end()) {
    return shell::Result<Record>::fail(argument_error(command, key, missing_key_cause(command, key)));
  }
  auto record = Record::from_json(*found);
  if (!record.ok()) return shell::Result<Record>::fail(argument_error(command, key, record.error()));
  return shell::Result<Record>::ok(std::move(record).value());
}

AnswerTask run_voice_connect(shell::AppHandle app, Json args) {
  auto credentials = required_record<voice::VoiceCredentials>(args, "voice_connect", "credentials");
  if (!credentials) co_return Answer::fail(credentials.error());
  voice::CommandAnswer answer =
      co_await voice::voice_connect(app.app_data_dir(), shared_voice_manager(app), credentials.value());
  co_return from_voice(answer);
}

// Awaits nothing, but being in the task table it still runs on a run-time thread, so the voice
// module's voice_set_ptt is called off the main thread.
AnswerTask run_voice_set_ptt(shell::AppHandle app, Json args) {
  auto active = required_arg<bool>(args, "voice_set_ptt", "active");
  if (!active) co_return Answer::fail(active.error());
  co_return from_voice(voice::voice_set_ptt(voice_manager(app), active.value()));
}

AnswerTask run_voice_disconnect(shell::AppHandle app, Json) {
  voice::CommandAnswer answer = co_await voice::voice_disconnect(shared_voice_manager(app));
  co_return from_voice(answer);
}

AnswerTask run_voice_set_settings(shell::AppHandle app, Json args) {
  auto settings = required_record<voice::VoiceSettings>(args, "voice_set_settings", "settings");
  if (!settings) co_return Answer::fail(settings.error());
  voice::CommandAnswer answer = co_await voice::voice_set_settings(shared_voice_manager(app), settings.value());
  co_return from_voice(answer);
}

using AtOnce = Answer (*)(const shell::AppHandle&, const Json&);
using AsTask = AnswerTask (*)(shell::AppHandle, Json);

// The table is built on the first call and then shared. A name belongs in one table only, since
// app_invoke_handler searches this one first and would never reach a second entry among the tasks.
const std::map<std::string, AtOnce, std::less<>>& commands_at_once() {
  static const std::map<std::string, AtOnce, std::less<>> commands = {
      {"voice_settings", run_voice_settings},
      {"raise_dashboard", run_raise_dashboard},
      {"shutdown_companion", run_shutdown_companion},
      {"voice_set_ptt_binding", run_voice_set_ptt_binding},
      {"set_prime_overlay_enabled", run_set_prime_overlay_enabled},
  };
  return commands;
}

const std::map<std::string, AsTask, std::less<>>& commands_as_tasks() {
  static const std::map<std::string, AsTask, std::less<>> commands = {
      {"voice_status", run_voice_status},
      {"voice_devices", run_voice_devices},
      {"voice_connect", run_voice_connect},
      {"voice_set_ptt", run_voice_set_ptt},
      {"voice_disconnect", run_voice_disconnect},
      {"voice_set_settings", run_voice_set_settings},
  };
  return commands;
}

void respond(shell::Responder& responder, const Answer& answer) {
  if (answer) {
    responder.resolve(answer.value());
  } else {
    responder.reject(answer.error());
  }
}

// Takes everything by value because the coroutine outlives the call that spawned it: the arguments
// live in its frame until the answer is sent.
asio::awaitable<void> answer_task(AsTask body, shell::AppHandle app, Json args, shell::Responder responder) {
  co_await answer_when_done(body(std::move(app), std::move(args)), std::move(responder));
}

// The desktop-wide calls of raise_dashboard, off the main thread. It lives as
// long as the process: the program ends with _exit.
platform::DesktopThread& desktop_thread() {
  static auto* thread = new platform::DesktopThread();
  return *thread;
}

}  // namespace

asio::awaitable<void> answer_when_done(asio::awaitable<Answer> body, shell::Responder responder) {
  // Carries the exception's text out of the catch block, so that logging and rejecting happen
  // after the handler has ended.
  std::optional<std::string> failure;
  try {
    Answer answer = co_await std::move(body);
    respond(responder, answer);
  } catch (...) {
    failure = platform::exception_text(std::current_exception());
  }
  if (failure) {
    platform::log_edge_failure("asynchronous command", *failure);
    responder.reject("the command failed: " + *failure);
  }
}

bool app_invoke_handler(const shell::AppHandle& app, shell::Invocation& call, AsyncRuntime& runtime) {
  if (const auto found = commands_at_once().find(call.command); found != commands_at_once().end()) {
    // The handler borrows the arguments, as it finishes before this statement does.
    respond(call.responder, found->second(app, call.args));
    return true;
  }
  if (const auto found = commands_as_tasks().find(call.command); found != commands_as_tasks().end()) {
    // The arguments and responder are moved out only once the name has matched, so a call answered
    // with false is still whole for the shell. Since detached discards the task's outcome, the
    // page hears of it only through the responder.
    asio::co_spawn(runtime.executor(), answer_task(found->second, app, std::move(call.args), std::move(call.responder)),
                   asio::detached);
    return true;
  }
  return false;
}

Answer raise_dashboard(const shell::AppHandle& app) {
  auto main = app.get_window("main");
  if (!main) return Answer::fail("main window missing");
  main->show();
  main->unminimize();
  // The X calls go to the desktop thread, in this order; their results are
  // not checked, so nothing here waits for them.
  desktop_thread().post([](platform::X11Desktop& desktop) { minimise_game_in_front(desktop); });
  const auto handle = main->native_handle();
  if (!handle) return Answer::fail(handle.error());
  // The lambda captures the handle's value, not the window object, because it runs later on
  // another thread.
  desktop_thread().post([window = handle.value()](platform::X11Desktop& desktop) { restore_and_activate(desktop, window); });
  return null_answer();
}

Answer set_prime_overlay_enabled(const shell::AppHandle& app, bool enabled) {
  // Stored before any window is touched, so the choice stands even when placing the overlay fails
  // and the page gets an error.
  app.state<OverlayPreferences>()->prime_overlay_enabled->store(enabled);
  if (enabled) {
    if (auto error = place_prime_overlay(app)) return Answer::fail(*error);
    return null_answer();
  }
  // A missing overlay window is no error when switching off: there is nothing to hide, and the
  // answer is still null.
  if (auto overlay = app.get_window("prime-overlay")) overlay->hide();
  return null_answer();
}

Answer shutdown_companion(const shell::AppHandle& app) {
  // The voice manager is shut down before the exit is requested, while the app's state still holds
  // it.
  voice_manager(app).shutdown();
  app.exit(0);
  return null_answer();
}

}  // namespace app
