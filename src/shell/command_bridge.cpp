#include "shell/command_bridge.h"

#include <iostream>

#include "platform/edge_failure.h"
#include "shell/bearer_token.h"
#include "shell/bridge_script.h"
#include "shell/page_message.h"
#include "shell/runtime.h"

namespace shell {

bool is_our_origin(const char* uri) {
  if (uri == nullptr) return false;
  const std::string text(uri);
  const std::string origin(kAppOrigin);
  return text.size() > origin.size() && text.compare(0, origin.size(), origin) == 0 && text[origin.size()] == '/';
}

namespace {

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

void send_reply(PendingReply pending, bool ok, const Json& value, const std::vector<AnswerAhead>& ahead = {}) {
  Json envelope = ok ? Json{{"ok", true}, {"value", value}} : Json{{"ok", false}, {"error", value}};
  if (!ahead.empty()) {
    Json list = Json::array();
    for (const auto& next : ahead) {
      list.push_back(Json{{"command", next.command}, {"args", next.args}, {"ok", next.ok},
                          {next.ok ? "value" : "error", next.value}, {"forgetOn", next.forget_on}});
    }
    envelope["ahead"] = std::move(list);
  }
  const std::string text = envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
  JSCValue* answer = jsc_value_new_string(pending.context, text.c_str());
  webkit_script_message_reply_return_value(pending.reply, answer);
  g_object_unref(answer);
  webkit_script_message_reply_unref(pending.reply);
  g_object_unref(pending.context);
}

void on_main_thread(Runtime& runtime, std::function<void()> work) {
  if (runtime.on_main_thread()) {
    work();
  } else {
    runtime.post(std::move(work));
  }
}

// Whether the page of `content` may call the plug-in command `command` itself.
bool page_may_call(Runtime& runtime, WebKitUserContentManager* content, const std::string& command, const Json& args) {
  const std::string prefix = "plugin:";
  if (command.rfind(prefix, 0) != 0 || !runtime.plugin_access) return false;
  const auto bar = command.find('|');
  if (bar == std::string::npos) return false;
  for (auto& slot : runtime.slots) {
    if (slot.content != content || slot.destroyed) continue;
    const auto access = runtime.plugin_access(slot.record.label, is_our_origin(webkit_web_view_get_uri(slot.view)),
                                              command.substr(prefix.size(), bar - prefix.size()),
                                              command.substr(bar + 1), args);
    return !access.refusal;
  }
  return false;
}

Responder make_responder(const std::shared_ptr<Runtime>& runtime, PendingReply pending,
                         WebKitUserContentManager* content) {
  std::weak_ptr<Runtime> weak = runtime;
  return Responder(
      [weak, pending](bool ok, Json value) {
        if (auto rt = weak.lock()) {
          on_main_thread(*rt, [pending, ok, value = std::move(value)] { send_reply(pending, ok, value); });
        }
      },
      [weak, pending, content](Json value, std::vector<AnswerAhead> ahead) {
        auto rt = weak.lock();
        if (!rt) return;
        on_main_thread(*rt, [weak, pending, content, value = std::move(value), ahead = std::move(ahead)]() mutable {
          auto runtime = weak.lock();
          // A page that may not make a next call itself is told nothing of its answer.
          std::erase_if(ahead, [&](const AnswerAhead& next) {
            return !runtime || !page_may_call(*runtime, content, next.command, next.args);
          });
          send_reply(pending, true, value, ahead);
        });
      },
      [weak, content](const std::string& command) {
        auto runtime = weak.lock();
        return runtime && page_may_call(*runtime, content, command, Json::object());
      });
}

// The shell's own core commands that this shell offers: listening for shell
// events. A page that listens for "close-requested" takes over its window's
// close requests until it stops listening.
bool handle_event_command(WindowSlot& slot, const std::string& command, Invocation& call) {
  if (command != "listen" && command != "unlisten") return false;
  const auto listener = read_event_listener(command, call.args);
  if (!listener) {
    call.responder.reject(listener.error());
    return true;
  }
  const auto id = listener.value().handler;
  if (listener.value().event == kCloseRequestedEvent) {
    if (command == "listen") {
      slot.close_listeners.insert(id);
    } else {
      slot.close_listeners.erase(id);
    }
  }
  call.responder.resolve(command == "listen" ? Json(id) : Json());
  return true;
}

void dispatch_plugin_command(const std::shared_ptr<Runtime>& runtime, WindowSlot& slot, bool our_origin,
                             Invocation& call) {
  const std::string spec = call.command.substr(std::string("plugin:").size());
  const auto bar = spec.find('|');
  const std::string plugin_name = bar == std::string::npos ? spec : spec.substr(0, bar);
  const std::string command = bar == std::string::npos ? "" : spec.substr(bar + 1);
  PluginAccess access{"Command " + call.command + " not allowed by ACL", {}};
  if (runtime->plugin_access) {
    access = runtime->plugin_access(slot.record.label, our_origin, plugin_name, command, call.args);
  }
  if (access.refusal) return call.responder.reject(*access.refusal);
  call.scopes = std::move(access.scopes);
  if (plugin_name == "event" && handle_event_command(slot, command, call)) return;
  AppHandle app(runtime);
  for (auto& plugin : runtime->plugins) {
    if (plugin->name() == plugin_name && plugin->handle(app, command, call)) return;
  }
  // Granted, but nothing here carries it out (menus, trays and the like).
  call.responder.reject("Command " + call.command + " is not supported on this platform");
}

// The page bridge's token store: one token, the same for every window.
void answer_token_change(Responder responder, const platform::SecretResult& result) {
  if (!result.ok) return responder.reject(result.error);
  responder.resolve(Json());
}

void log_token_store(const std::string& text) { std::cerr << "token store: " << text << std::endl; }

// A stored token that the HTTP bridge could never send counts as absent and
// goes from the store, so a new pairing can link the account again. Only
// while it is still the one read: a token stored meanwhile stays.
void drop_unusable_token(platform::SerialSecretStore& store, platform::SecretResult& read) {
  if (!read.ok || !read.value || is_usable_bearer_token(*read.value)) return;
  log_token_store("the stored token is not a bearer token this companion can send (" +
                  std::to_string(read.value->size()) + " bytes); it counts as absent and is removed");
  store.remove_if_current(*read.value, [](platform::SecretResult removed) {
    if (!removed.ok) log_token_store("the unusable token could not be removed: " + removed.error);
  });
  read.value.reset();
}

// Hands one event to the listeners of the pages `wanted` picks; main thread.
void send_event(Runtime& runtime, const std::string& script, const std::function<bool(const WindowSlot&)>& wanted) {
  for (auto& slot : runtime.slots) {
    if (slot.destroyed || !wanted(slot) || !is_our_origin(webkit_web_view_get_uri(slot.view))) continue;
    webkit_web_view_evaluate_javascript(slot.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

// Every page drops the token it holds before a change is queued. Sent ahead
// of any answer queued later, so no page can read the old token once the
// change's caller has its answer.
void announce_token_change(Runtime& runtime) {
  send_event(runtime, token_changing_script(++runtime.token_epoch), [](const WindowSlot&) { return true; });
}

bool handle_token_command(Runtime& runtime, Invocation& call) {
  const std::string prefix = "shell:token|";
  if (call.command.rfind(prefix, 0) != 0) return false;
  const auto request = read_token_call(std::string_view(call.command).substr(prefix.size()), call.args);
  if (!request) {
    call.responder.reject(request.error());
    return true;
  }
  auto responder = std::make_shared<Responder>(std::move(call.responder));
  if (!runtime.token_store) {
    responder->reject("This application keeps no token");
    return true;
  }
  // The store outlives every reply: it runs them on its own worker, which it
  // joins before it goes.
  platform::SerialSecretStore* store = runtime.token_store.get();
  auto reply = [responder](platform::SecretResult r) { answer_token_change(std::move(*responder), r); };
  switch (request.value().kind) {
    case TokenCall::Kind::get:
      // Only a usable token may be held by the pages: an absent one is read
      // again each time, like a failed read.
      store->get([responder, store, epoch = runtime.token_epoch](platform::SecretResult r) {
        drop_unusable_token(*store, r);
        if (!r.ok) return responder->reject(r.error);
        responder->resolve(Json{{"token", r.value ? Json(*r.value) : Json()}, {"epoch", epoch},
                                {"hold", r.value.has_value()}});
      });
      break;
    case TokenCall::Kind::set:
      if (!is_usable_bearer_token(request.value().token)) {
        log_token_store("refused a token that is not a bearer token this companion can send (" +
                        std::to_string(request.value().token.size()) + " bytes)");
        responder->reject(kUnusableTokenText);
        break;
      }
      announce_token_change(runtime);
      store->set(request.value().token, reply);
      break;
    case TokenCall::Kind::remove:
      announce_token_change(runtime);
      store->remove(reply);
      break;
    case TokenCall::Kind::remove_if_current:
      announce_token_change(runtime);
      store->remove_if_current(request.value().token, reply);
      break;
  }
  return true;
}

void handle_script_message(const std::shared_ptr<Runtime>& runtime, WebKitUserContentManager* content,
                           JSCValue* message, Responder& responder) {
  WindowSlot* sender = nullptr;
  for (auto& slot : runtime->slots) {
    if (slot.content == content && !slot.destroyed) sender = &slot;
  }
  const bool our_origin = sender != nullptr && is_our_origin(webkit_web_view_get_uri(sender->view));
  if (!our_origin) return responder.reject("Commands are only answered for pages of the companion");
  gchar* text = jsc_value_to_string(message);
  auto request = parse_page_message(text == nullptr ? "" : text);
  g_free(text);
  if (!request) return responder.reject(request.error());
  Invocation call{std::move(request.value().command), std::move(request.value().args), sender->record.label,
                  std::move(responder), {}};
  // A handler that throws still answers: with the exception's text. Where
  // the responder has moved on, its new holder answers when it is dropped.
  try {
    if (call.command.rfind("plugin:", 0) == 0) return dispatch_plugin_command(runtime, *sender, our_origin, call);
    if (handle_token_command(*runtime, call)) return;
    AppHandle app(runtime);
    if (!runtime->invoke_handler || !runtime->invoke_handler(app, call)) {
      call.responder.reject("Command " + call.command + " not found");
    }
  } catch (...) {
    const std::string text = platform::exception_text(std::current_exception());
    platform::log_edge_failure("command " + call.command, text);
    call.responder.reject("Command " + call.command + " failed: " + text);
  }
}

}  // namespace

gboolean on_script_message(WebKitUserContentManager* content, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  // The reply is ours from here: exactly one answer, then one unref, both on
  // the main thread (send_reply).
  webkit_script_message_reply_ref(reply);
  PendingReply pending{reply, JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  auto runtime = static_cast<Runtime*>(data)->shared_from_this();
  std::optional<Responder> responder;
  const bool handled = platform::run_guarded("command message", [&] {
    responder.emplace(make_responder(runtime, pending, content));
    handle_script_message(runtime, content, message, *responder);
  });
  if (!handled) {
    if (responder) {
      responder->reject("the command message could not be handled");
    } else {
      send_reply(pending, false, "the command message could not be handled");
    }
  }
  return TRUE;
}

#ifndef TARNWICK_RELEASE
namespace {

// Development builds: what the pages write to their console (and their
// uncaught errors) goes to standard error, so a failing script shows.
std::string printable(std::string text, std::size_t limit) {
  if (text.size() > limit) text = text.substr(0, limit) + "...";
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') c = '?';
  }
  return text;
}

}  // namespace

// The result (and its value) stay WebKit's: nothing here is released.
void on_console_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  platform::run_guarded("console message", [&] {
    auto* context = static_cast<SlotContext*>(data);
    gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    const Json entry = Json::parse(text == nullptr ? "" : text, nullptr, false);
    g_free(text);
    if (!entry.is_object()) return;
    const auto field = [&entry](const char* key) {
      const auto found = entry.find(key);
      return found != entry.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    const auto line = entry.find("line");
    const std::string out = "page console [" + context->label + "] " + printable(field("level"), 16) + " " +
                            printable(field("source"), 512) + ":" +
                            (line != entry.end() && line->is_number_unsigned() ? line->dump() : "0") + ": " +
                            printable(field("text"), 4000) + "\n";
    std::fputs(out.c_str(), stderr);
    std::fflush(stderr);
  });
}
#endif

// ---- Responder -------------------------------------------------------------

Responder::Responder(std::function<void(bool, Json)> deliver, DeliverAhead deliver_ahead, MayCall may_call)
    : deliver_(std::move(deliver)), deliver_ahead_(std::move(deliver_ahead)), may_call_(std::move(may_call)) {}

Responder::~Responder() {
  // A page must never wait forever for a command nobody answered.
  if (deliver_) reject("the command ended without an answer");
}

void Responder::resolve(Json value) {
  if (!deliver_) return;
  auto deliver = std::move(deliver_);
  deliver_ = nullptr;
  deliver(true, std::move(value));
}

void Responder::resolve(Json value, std::vector<AnswerAhead> ahead) {
  if (!deliver_ahead_ || ahead.empty()) return resolve(std::move(value));
  if (!deliver_) return;
  deliver_ = nullptr;
  auto deliver = std::move(deliver_ahead_);
  deliver_ahead_ = nullptr;
  deliver(std::move(value), std::move(ahead));
}

void Responder::reject(std::string error) {
  if (!deliver_) return;
  auto deliver = std::move(deliver_);
  deliver_ = nullptr;
  deliver(false, Json(std::move(error)));
}

// ---- AppHandle::emit -------------------------------------------------------

namespace {

void post_event(const std::shared_ptr<Runtime>& rt, const std::string& event, const Json& payload,
                std::function<bool(const WindowSlot&)> wanted) {
  auto send = [rt, script = event_dispatch_script(Json(event).dump(), payload.dump()), wanted = std::move(wanted)] {
    send_event(*rt, script, wanted);
  };
  if (rt->on_main_thread()) {
    send();
  } else {
    rt->post(std::move(send));
  }
}

}  // namespace

void AppHandle::emit(const std::string& event, const Json& payload) const {
  post_event(runtime_, event, payload, [](const WindowSlot&) { return true; });
}

void AppHandle::emit_to(const std::string& label, const std::string& event, const Json& payload) const {
  post_event(runtime_, event, payload, [label](const WindowSlot& slot) { return slot.record.label == label; });
}

}  // namespace shell
