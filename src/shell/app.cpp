#include <libsoup/soup.h>

#include <iostream>

#include "platform/edge_failure.h"
#include "shell/bearer_token.h"
#include "shell/bridge_script.h"
#include "shell/page_message.h"
#include "shell/runtime.h"
#include "shell/web_process_extensions.h"

namespace shell {

namespace {

constexpr const char* kMessageHandler = "tarnwick";
#ifndef TARNWICK_RELEASE
constexpr const char* kConsoleHandler = "tarnwick-console";
#endif
constexpr const char* kCloseRequestedEvent = "close-requested";

[[noreturn]] void fatal(const std::string& message) {
  std::cerr << message << std::endl;
  end_process(101);
}

std::string page_url(const config::WindowRecord& record) { return std::string(kAppOrigin) + "/" + record.page; }

bool is_our_origin(const char* uri) {
  if (uri == nullptr) return false;
  const std::string text(uri);
  const std::string origin(kAppOrigin);
  return text.size() > origin.size() && text.compare(0, origin.size(), origin) == 0 && text[origin.size()] == '/';
}

// The page policy with the shell's hashes added to script-src.
std::string policy_with_hashes(const std::string& policy, const std::vector<std::string>& hashes) {
  if (hashes.empty()) return policy;
  std::string extra;
  for (const auto& hash : hashes) extra += " " + hash;
  const std::string directive = "script-src";
  const auto at = policy.find(directive);
  if (at == std::string::npos) return policy + "; script-src" + extra;
  const auto end = policy.find(';', at);
  std::string out = policy;
  out.insert(end == std::string::npos ? out.size() : end, extra);
  return out;
}

// ---- asset scheme ----------------------------------------------------------

void finish_with_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* text) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, text);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve_asset_now(WebKitURISchemeRequest* request, Runtime* runtime) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const auto asset = runtime->context.assets.resolve(path == nullptr || *path == '\0' ? "/" : path);
  if (!asset) return finish_with_error(request, G_IO_ERROR_NOT_FOUND, "asset not found");
  GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
  if (asset->content_type == "text/html") {
    const std::string policy = policy_with_hashes(runtime->context.config.security.content_security_policy,
                                                  runtime->context.assets.csp_hashes(asset->path));
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  // Everything that can throw comes before the request is finished.
  if (!platform::run_guarded("asset request", [&] { serve_asset_now(request, static_cast<Runtime*>(data)); })) {
    finish_with_error(request, G_IO_ERROR_FAILED, "asset could not be served");
  }
}

// ---- command bridge --------------------------------------------------------

// What a window's signal handlers know of it.
struct SlotContext {
  Runtime* runtime;
  std::string label;
};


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
// Development builds: what the pages write to their console (and their
// uncaught errors) goes to standard error, so a failing script shows.
std::string printable(std::string text, std::size_t limit) {
  if (text.size() > limit) text = text.substr(0, limit) + "...";
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') c = '?';
  }
  return text;
}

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

// ---- windows ---------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_our_origin(uri)) return FALSE;
  // Pages never leave our origin; a link elsewhere on the web opens in the
  // user's browser instead.
  // Starting the browser may wait on D-Bus and process start-up: the plug-in
  // that opens links does it on its own thread.
  if (uri != nullptr && (g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "http://")) &&
      webkit_navigation_action_is_user_gesture(action)) {
    const std::string link(uri);
    platform::run_guarded("opening a link", [&] {
      for (auto& plugin : static_cast<Runtime*>(data)->plugins) {
        if (plugin->open_link(link)) break;
      }
    });
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  // A new document starts with no listeners; the old page's go with it.
  if (event == WEBKIT_LOAD_COMMITTED) {
    auto* context = static_cast<SlotContext*>(data);
    platform::run_guarded("page load", [context] {
      if (WindowSlot* slot = context->runtime->slot(context->label)) slot->close_listeners.clear();
      AppHandle app(context->runtime->shared_from_this());
      for (auto& plugin : context->runtime->plugins) plugin->page_replaced(app, context->label);
    });
  }
  if (event == WEBKIT_LOAD_FINISHED) g_debug("page loaded: %s", webkit_web_view_get_uri(view));
}

// A close request (the window manager's close button, Alt+F4) goes to the
// page while it listens for it; the page then decides what happens, and the
// window stays. With no listener the window closes.
gboolean on_delete_request(GtkWidget*, GdkEvent*, gpointer data) {
  auto* context = static_cast<SlotContext*>(data);
  WindowSlot* slot = context->runtime->slot(context->label);
  if (slot == nullptr || slot->close_listeners.empty()) return FALSE;
  platform::run_guarded("close request", [context] {
    AppHandle(context->runtime->shared_from_this()).emit_to(context->label, kCloseRequestedEvent, nullptr);
  });
  return TRUE;
}

void delete_slot_context(gpointer data, GClosure*) { delete static_cast<SlotContext*>(data); }

GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  const char* uri = webkit_web_view_get_uri(view);
  std::cerr << "web process of " << (uri == nullptr ? "a page" : uri) << " ended (" << reason << "); reloading\n";
  webkit_web_view_reload(view);
  return TRUE;
}

void on_window_destroyed(GtkWidget*, gpointer data) {
  auto* context = static_cast<SlotContext*>(data);
  Runtime* runtime = context->runtime;
  if (WindowSlot* slot = runtime->slot(context->label)) slot->destroyed = true;
  // No overlay may outlive the dashboard. During the orderly end the windows
  // are destroyed on purpose.
  if (context->label == "main" && !runtime->shutting_down()) runtime->shut_down_soon(0);
}

void set_engine_feature(WebKitSettings* settings, std::string_view identifier, bool enabled) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (identifier == webkit_feature_get_identifier(feature)) {
      webkit_settings_set_feature_enabled(settings, feature, enabled);
    }
  }
  webkit_feature_list_unref(features);
}

// X tells a window that nothing of it can be seen (another window covers it
// whole); the view inside is then unmapped, so the engine paints nothing for
// it, and mapped again as soon as any part of the window shows. Only painting
// stops: the page, its timers and its requests go on. Under a compositing
// manager every window counts as seen and nothing changes.
gboolean on_window_visibility(GtkWidget*, GdkEventVisibility* event, gpointer view) {
  gtk_widget_set_child_visible(GTK_WIDGET(view), event->state != GDK_VISIBILITY_FULLY_OBSCURED);
  return FALSE;
}

void stop_painting_while_covered(GtkWidget* window, WebKitWebView* view) {
  gtk_widget_add_events(window, GDK_VISIBILITY_NOTIFY_MASK);
  g_signal_connect(window, "visibility-notify-event", G_CALLBACK(on_window_visibility), view);
}

WebKitSettings* web_settings() {
  WebKitSettings* settings = webkit_settings_new();
#ifdef TARNWICK_RELEASE
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The views are simple pages over a map; software compositing keeps the
  // web process small and its start quick.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // A view stops painting while its window is covered (stop_painting_while_covered),
  // and the engine then counts the page as hidden; its polls must keep their
  // pace all the same.
  set_engine_feature(settings, "HiddenPageDOMTimerThrottling", false);
  // Lets a page ask for fewer frames of an animation (the map's friend ring),
  // each frame being a repaint in software.
  set_engine_feature(settings, "WebAnimationsCustomFrameRate", true);
  return settings;
}

void apply_record(GtkWindow* window, const config::WindowRecord& record, const config::WindowIcon& icon) {
  gtk_window_set_title(window, record.title.c_str());
  gtk_window_set_default_size(window, record.size.width, record.size.height);
  GdkGeometry hints{};
  int mask = 0;
  if (record.min_size) {
    hints.min_width = record.min_size->width;
    hints.min_height = record.min_size->height;
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (record.max_size) {
    hints.max_width = record.max_size->width;
    hints.max_height = record.max_size->height;
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask != 0) gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(mask));
  gtk_window_set_resizable(window, record.resizable);
  gtk_window_set_deletable(window, record.closable);
  gtk_window_set_decorated(window, record.decorations);
  gtk_window_set_keep_above(window, record.always_on_top);
  gtk_window_set_keep_below(window, record.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(window, record.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, record.skip_taskbar);
  gtk_window_set_focus_on_map(window, record.focus);
  gtk_window_set_accept_focus(window, record.focusable);
  if (record.centered) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  } else if (record.position) {
    gtk_window_move(window, record.position->x, record.position->y);
  }
  if (record.maximized) gtk_window_maximize(window);
  if (record.fullscreen) gtk_window_fullscreen(window);
  if (record.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window));
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(window), visual);
    gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
  }
  // The pixbuf takes its own reference to the bytes.
  GBytes* pixels = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  g_bytes_unref(pixels);
  gtk_window_set_icon(window, pixbuf);
  g_object_unref(pixbuf);
}

void build_window(const std::shared_ptr<Runtime>& runtime, const config::WindowRecord& record,
                  WebKitWebView* related) {
  WindowSlot added;
  added.record = record;
  runtime->slots.push_back(std::move(added));
  WindowSlot& slot = runtime->slots.back();
  slot.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  apply_record(GTK_WINDOW(slot.window), record, runtime->context.default_window_icon);

  slot.content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(slot.content, kMessageHandler, nullptr);
  g_signal_connect(slot.content, "script-message-with-reply-received::tarnwick", G_CALLBACK(on_script_message),
                   runtime.get());
  const std::string allow = std::string(kAppOrigin) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  std::vector<std::string> scripts{bridge_script(record.label)};
#ifndef TARNWICK_RELEASE
  webkit_user_content_manager_register_script_message_handler(slot.content, kConsoleHandler);
  g_signal_connect_data(slot.content, "script-message-received::tarnwick-console", G_CALLBACK(on_console_message),
                        new SlotContext{runtime.get(), record.label}, delete_slot_context, GConnectFlags(0));
  scripts.push_back(console_forward_script());
#endif
  for (const auto& plugin : runtime->plugins) {
    for (auto& script : plugin->page_scripts()) scripts.push_back(std::move(script));
  }
  // Added in order, so each runs before the next and all before the page's own.
  for (const auto& script : scripts) {
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(slot.content, user_script);
    webkit_user_script_unref(user_script);
  }

  WebKitSettings* settings = web_settings();
  // One web process serves all three pages: a related view shares the first
  // view's process and its web context.
  slot.view = related != nullptr
                  ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                                 slot.content, "settings", settings, nullptr))
                  : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", runtime->web_context,
                                                 "user-content-manager", slot.content, "settings", settings, nullptr));
  g_object_unref(settings);
  if (record.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(slot.view, &clear);
  }
  // Files dropped on a window are not handed to the page.
  gtk_drag_dest_unset(GTK_WIDGET(slot.view));
  g_signal_connect(slot.view, "decide-policy", G_CALLBACK(on_decide_policy), runtime.get());
  g_signal_connect(slot.view, "create", G_CALLBACK(refuse_new_window), nullptr);
  g_signal_connect_data(slot.view, "load-changed", G_CALLBACK(on_load_changed),
                        new SlotContext{runtime.get(), record.label}, delete_slot_context, GConnectFlags(0));
  g_signal_connect(slot.view, "web-process-terminated", G_CALLBACK(on_web_process_gone), nullptr);
  gtk_container_add(GTK_CONTAINER(slot.window), GTK_WIDGET(slot.view));
  g_signal_connect_data(slot.window, "destroy", G_CALLBACK(on_window_destroyed),
                        new SlotContext{runtime.get(), record.label}, delete_slot_context, GConnectFlags(0));
  // Before any plug-in's handler: a close the page takes over is no close.
  g_signal_connect_data(slot.window, "delete-event", G_CALLBACK(on_delete_request),
                        new SlotContext{runtime.get(), record.label}, delete_slot_context, GConnectFlags(0));
  stop_painting_while_covered(slot.window, slot.view);
  gtk_widget_show(GTK_WIDGET(slot.view));
  gtk_widget_realize(slot.window);

  AppHandle app(runtime);
  Window handle(runtime, record.label);
  WindowStartState start{record.visible};
  for (auto& plugin : runtime->plugins) plugin->window_created(app, handle, start);

  webkit_web_view_load_uri(slot.view, page_url(record).c_str());
  if (start.visible) {
    if (record.focus) {
      gtk_window_present(GTK_WINDOW(slot.window));
    } else {
      gtk_widget_show(slot.window);
    }
  }
}

WebKitWebContext* make_web_context(const std::string& data_dir) {
  const std::string web_data = data_dir + "/webview";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", web_data.c_str(),
                                                                   "base-cache-directory", web_data.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  const std::string scheme(kAppScheme);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  use_web_process_extensions(context);
  return context;
}

}  // namespace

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

// ---- access check ----------------------------------------------------------

PluginAccessCheck authority_access_check(std::shared_ptr<const config::CommandAuthority> authority) {
  return [authority = std::move(authority)](const std::string& window_label, bool our_origin,
                                            const std::string& plugin, const std::string& command,
                                            const Json&) -> PluginAccess {
    if (!authority) return {"Command plugin:" + plugin + "|" + command + " not allowed by ACL", {}};
    auto decision = authority->check("plugin:" + plugin + "|" + command, window_label,
                                     our_origin ? config::PageOrigin::ours : config::PageOrigin::foreign);
    return {std::move(decision.refusal), std::move(decision.scopes)};
  };
}

// ---- Builder ---------------------------------------------------------------

Builder::Builder() = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_hook_ = std::move(hook);
  return *this;
}

Builder& Builder::plugin_access(PluginAccessCheck check) {
  plugin_access_ = std::move(check);
  return *this;
}

Builder& Builder::token_store(std::shared_ptr<platform::SerialSecretStore> store) {
  token_store_ = std::move(store);
  return *this;
}

std::vector<std::string> Builder::plugin_names() const {
  std::vector<std::string> names;
  for (const auto& plugin : plugins_) names.push_back(plugin->name());
  return names;
}

void Builder::run(config::ApplicationContext context) {
  g_debug("shell starting");
  if (!gtk_init_check(nullptr, nullptr)) {
    fatal("error while running the application: cannot open the display");
  }
  auto runtime = std::make_shared<Runtime>(std::move(context), std::move(plugins_), std::move(managed_),
                                           std::move(invoke_handler_), std::move(plugin_access_));
  AppHandle app(runtime);
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
  }
  runtime->web_context = make_web_context(app.app_data_dir());
  runtime->token_store = std::move(token_store_);
  webkit_web_context_register_uri_scheme(runtime->web_context, std::string(kAppScheme).c_str(), serve_asset,
                                         runtime.get(), nullptr);
  runtime->set_running(true);
  for (auto& plugin : runtime->plugins) plugin->initialise(app);

  runtime->slots.reserve(runtime->context.config.windows.size());
  WebKitWebView* first_view = nullptr;
  for (const auto& record : runtime->context.config.windows) {
    if (!record.create_at_startup) continue;
    build_window(runtime, record, first_view);
    if (first_view == nullptr) first_view = runtime->slots.back().view;
  }
  g_debug("windows created");
  if (setup_hook_) {
    if (auto error = setup_hook_(app)) fatal("error while running the application: set-up failed: " + *error);
  }
  gtk_main();
  runtime->shut_down(0);
}

}  // namespace shell
