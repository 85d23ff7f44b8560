/*
 * Builds the application's GTK windows with a WebKit view in each and runs the main loop until the
 * application ends. Builder collects the parts, and run moves them into one shared Runtime, then
 * goes in a fixed order: web context, asset scheme, plug-ins, windows, set-up hook, main loop.
 * Pages load from the application's own scheme, which is answered from the assets in the context.
 * The signal handlers get either the Runtime or a SlotContext and look their window up by label,
 * so they cope with a slot that is not found. Work in callbacks that may throw goes through
 * run_guarded, because exceptions must not pass through the C code of GTK and WebKit.
 */
#include <libsoup/soup.h>

#include <iostream>

#include "platform/edge_failure.h"
#include "shell/bridge_script.h"
#include "shell/command_bridge.h"
#include "shell/runtime.h"
#include "shell/web_process_extensions.h"

namespace shell {

namespace {

// The same name is spelled out as the signal detail "script-message-with-reply-received::tarnwick"
// in build_window. Change both together, or messages from the page reach no handler.
constexpr const char* kMessageHandler = "tarnwick";
#ifndef TARNWICK_RELEASE
constexpr const char* kConsoleHandler = "tarnwick-console";
#endif

// std::endl flushes the message before the process ends with status 101. Callers rely on this not
// returning: run goes on after it as if GTK and the set-up had succeeded.
[[noreturn]] void fatal(const std::string& message) {
  std::cerr << message << std::endl;
  end_process(101);
}

// Adds the slash itself, so the record names its page without a leading one: "index.html" becomes
// the origin followed by "/index.html".
std::string page_url(const config::WindowRecord& record) { return std::string(kAppOrigin) + "/" + record.page; }

// The page policy with the shell's hashes added to script-src.
std::string policy_with_hashes(const std::string& policy, const std::vector<std::string>& hashes) {
  // Without this return, a policy that has no script-src would gain an empty one, and an empty
  // source list blocks all scripts.
  if (hashes.empty()) return policy;
  std::string extra;
  for (const auto& hash : hashes) extra += " " + hash;
  const std::string directive = "script-src";
  const auto at = policy.find(directive);
  // The new directive holds the hashes alone, and for scripts it takes the place of default-src.
  if (at == std::string::npos) return policy + "; script-src" + extra;
  // The hashes go in just before the semicolon that ends the directive, or at the end of the text
  // when script-src comes last. With "script-src 'self'; img-src *" the semicolon is at index 17,
  // and a hash H gives "script-src 'self' H; img-src *". Each hash brings its own leading space,
  // so none is added here.
  const auto end = policy.find(';', at);
  std::string out = policy;
  out.insert(end == std::string::npos ? out.size() : end, extra);
  return out;
}

// ---- asset scheme ----------------------------------------------------------

void finish_with_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* text) {
  // The request does not take over the error, so it is freed here once the request is finished.
  GError* error = g_error_new_literal(G_IO_ERROR, code, text);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve_asset_now(WebKitURISchemeRequest* request, Runtime* runtime) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A missing or empty path asks for the root, so resolve is never handed a null pointer.
  const auto asset = runtime->context.assets.resolve(path == nullptr || *path == '\0' ? "/" : path);
  // A missing asset is an ordinary answer, not an exception: the request is finished here and the
  // guarded call ends normally, so serve_asset does not finish it a second time.
  if (!asset) return finish_with_error(request, G_IO_ERROR_NOT_FOUND, "asset not found");
  // g_bytes_new copies the data. WebKit may read the stream after this function has returned, when
  // the local asset is gone.
  GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
  // The comparison is exact: the policy is sent only when the asset's type is plain "text/html",
  // with no charset parameter after it.
  if (asset->content_type == "text/html") {
    // The hashes are looked up by the path of the asset that was found, not by the path that was
    // requested; the two can differ, as for "/".
    const std::string policy = policy_with_hashes(runtime->context.config.security.content_security_policy,
                                                  runtime->context.assets.csp_hashes(asset->path));
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  // WebKit holds its own references by now, so these three drop ours. The headers are not released
  // here because the response owns them.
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

// ---- windows ---------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  // A response decision is of another type, so this return must come before the cast below. FALSE
  // leaves the decision to WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Only a navigation inside the view passes here. A request for a new window goes on to the code
  // below even when it names our own origin.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_our_origin(uri)) return FALSE;
  // Pages never leave our origin; a link elsewhere on the web opens in the
  // user's browser instead.
  // Starting the browser may wait on D-Bus and process start-up: the plug-in
  // that opens links does it on its own thread.
  if (uri != nullptr && (g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "http://")) &&
      webkit_navigation_action_is_user_gesture(action)) {
    // Reached only for http and https links followed by a user gesture; a script that navigates by
    // itself cannot start the browser.
    const std::string link(uri);
    platform::run_guarded("opening a link", [&] {
      // The plug-ins are asked in the order they were added, and the first to answer true ends the
      // search. If none does, the link is dropped.
      for (auto& plugin : static_cast<Runtime*>(data)->plugins) {
        if (plugin->open_link(link)) break;
      }
    });
  }
  // Ignoring the decision cancels the navigation, and TRUE keeps WebKit's default handler from
  // deciding again. Both happen even when opening the link failed.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The commit is the moment the new document replaces the old one. Clearing the listeners when the
// load starts would rob a page that is still showing, and clearing them when it finishes would
// drop those the new page has registered in the meantime.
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
  // TRUE ends the signal here, so neither handlers connected later nor GTK's default, which
  // destroys the window, get to run.
  return TRUE;
}

// GLib calls this when a handler is disconnected, so a SlotContext lives as long as its
// connection. Each connection needs a context of its own; a shared one would be deleted twice.
void delete_slot_context(gpointer data, GClosure*) { delete static_cast<SlotContext*>(data); }

// With no view returned, WebKit opens no window for the page.
GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The views share one web process, so its end strikes all of them; each view's own signal reloads
// that view. The address is null when nothing has been loaded yet.
gboolean on_web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  const char* uri = webkit_web_view_get_uri(view);
  std::cerr << "web process of " << (uri == nullptr ? "a page" : uri) << " ended (" << reason << "); reloading\n";
  webkit_web_view_reload(view);
  return TRUE;
}

// The slot stays in the list and is only marked, so code that finds it later must look at
// destroyed before it touches the window or the view. The dashboard is known by the label "main"
// alone: under another label, closing it would not end the application.
void on_window_destroyed(GtkWidget*, gpointer data) {
  auto* context = static_cast<SlotContext*>(data);
  Runtime* runtime = context->runtime;
  if (WindowSlot* slot = runtime->slot(context->label)) slot->destroyed = true;
  // No overlay may outlive the dashboard. During the orderly end the windows
  // are destroyed on purpose.
  if (context->label == "main" && !runtime->shutting_down()) runtime->shut_down_soon(0);
}

// Features are looked up by name at run time, so a name this WebKit does not know changes nothing
// and gives no error. The features belong to the list, which is therefore released only after the
// loop.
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
  // The child-visible flag only decides whether the view is mapped along with its window. The
  // view's own shown state is left alone, so nothing has to be restored afterwards.
  gtk_widget_set_child_visible(GTK_WIDGET(view), event->state != GDK_VISIBILITY_FULLY_OBSCURED);
  return FALSE;
}

// GDK delivers visibility events only to windows that ask for them; without the mask the handler
// would never run.
void stop_painting_while_covered(GtkWidget* window, WebKitWebView* view) {
  gtk_widget_add_events(window, GDK_VISIBILITY_NOTIFY_MASK);
  g_signal_connect(window, "visibility-notify-event", G_CALLBACK(on_window_visibility), view);
}

// Makes a new object on each call. The caller owns it and releases it once the view has taken its
// own reference.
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

// Must run before the window is realized, because the visual chosen for a transparent window
// cannot be changed after that.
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
  // The mask tells GTK which fields of hints count. With only a minimum of 400 by 300 set, the
  // mask is GDK_HINT_MIN_SIZE and the zero maximum is not read as a limit.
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
  // Centring wins over a position when the record has both; with neither, placement is left to the
  // window manager.
  if (record.centered) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  } else if (record.position) {
    gtk_window_move(window, record.position->x, record.position->y);
  }
  if (record.maximized) gtk_window_maximize(window);
  if (record.fullscreen) gtk_window_fullscreen(window);
  // Transparency needs a visual with an alpha channel, and app-paintable keeps GTK from drawing
  // the theme's background over it. Where the screen has no such visual, the window keeps its
  // default one.
  if (record.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window));
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(window), visual);
    gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
  }
  // The pixbuf takes its own reference to the bytes.
  GBytes* pixels = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
  // The pixels are not copied, so the icon's bytes must outlive the pixbuf; they belong to the
  // Runtime's context. Each pixel takes four bytes, so a row of a 32-pixel-wide icon is 128 bytes
  // and a 32 by 32 icon needs 4096.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  g_bytes_unref(pixels);
  gtk_window_set_icon(window, pixbuf);
  g_object_unref(pixbuf);
}

// Works from the inside out: slot, window, scripts, view, signals, plug-ins, and only then the
// page load. The page thus finds its scripts and handlers in place from its first document on.
void build_window(const std::shared_ptr<Runtime>& runtime, const config::WindowRecord& record,
                  WebKitWebView* related) {
  WindowSlot added;
  added.record = record;
  // The slot joins the list before anything else is built, so handlers and plug-ins that look up
  // the label during the steps below already find it.
  runtime->slots.push_back(std::move(added));
  WindowSlot& slot = runtime->slots.back();
  slot.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  apply_record(GTK_WINDOW(slot.window), record, runtime->context.default_window_icon);

  slot.content = webkit_user_content_manager_new();
  // The null world name stands for the page's own script world, so the page's scripts can reach
  // the handler.
  webkit_user_content_manager_register_script_message_handler_with_reply(slot.content, kMessageHandler, nullptr);
  g_signal_connect(slot.content, "script-message-with-reply-received::tarnwick", G_CALLBACK(on_script_message),
                   runtime.get());
  // The injected scripts run only in documents of our own origin. The list must end with a null
  // pointer.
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
  // Handlers get the bare Runtime pointer and do not keep it alive; the shared pointer held in
  // Builder::run does, until after the main loop.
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
  // Creates the underlying window without showing it, so the plug-ins called next can work with a
  // real window that is not yet on the screen.
  gtk_widget_realize(slot.window);

  AppHandle app(runtime);
  Window handle(runtime, record.label);
  // From here on start decides whether the window is shown, not the record; it goes to each
  // plug-in first and is read again after the load.
  WindowStartState start{record.visible};
  for (auto& plugin : runtime->plugins) plugin->window_created(app, handle, start);

  // Comes after window_created, so a plug-in hears of the window before it hears of a page in it.
  // The page loads even when the window stays hidden.
  webkit_web_view_load_uri(slot.view, page_url(record).c_str());
  if (start.visible) {
    if (record.focus) {
      // Presenting also asks for the focus; a record without focus is merely shown.
      gtk_window_present(GTK_WINDOW(slot.window));
    } else {
      gtk_widget_show(slot.window);
    }
  }
}

// Cookies, storage and cache all go below "webview" in the data directory. The caller owns the
// context.
WebKitWebContext* make_web_context(const std::string& data_dir) {
  const std::string web_data = data_dir + "/webview";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", web_data.c_str(),
                                                                   "base-cache-directory", web_data.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  const std::string scheme(kAppScheme);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Pages of a custom scheme do not count as secure by default, and web features reserved for
  // secure contexts would be refused to them. The next call lets cross-origin requests to the
  // scheme follow the CORS rules.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  use_web_process_extensions(context);
  return context;
}

}  // namespace

// ---- access check ----------------------------------------------------------

PluginAccessCheck authority_access_check(std::shared_ptr<const config::CommandAuthority> authority) {
  // The returned function shares ownership of the authority, so it can outlive the caller's
  // pointer.
  return [authority = std::move(authority)](const std::string& window_label, bool our_origin,
                                            const std::string& plugin, const std::string& command,
                                            const Json&) -> PluginAccess {
    // Without an authority every command is refused. The check uses the same form of name as the
    // message: plug-in "a" with command "b" is "plugin:a|b".
    if (!authority) return {"Command plugin:" + plugin + "|" + command + " not allowed by ACL", {}};
    auto decision = authority->check("plugin:" + plugin + "|" + command, window_label,
                                     our_origin ? config::PageOrigin::ours : config::PageOrigin::foreign);
    return {std::move(decision.refusal), std::move(decision.scopes)};
  };
}

// ---- Builder ---------------------------------------------------------------

Builder::Builder() = default;

// The order of these calls is the order in which run initialises the plug-ins, adds their scripts
// and tells them of windows.
Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

// Holds one handler: a second call replaces the first. The hook, the access check and the token
// store below work the same way.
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

// Names come in the order the plug-ins were added. run moves the plug-ins out, so ask before
// calling it.
std::vector<std::string> Builder::plugin_names() const {
  std::vector<std::string> names;
  for (const auto& plugin : plugins_) names.push_back(plugin->name());
  return names;
}

// Uses up the builder, whose parts are moved into the Runtime, so call it once and with everything
// set. It returns only after the main loop has ended.
void Builder::run(config::ApplicationContext context) {
  g_debug("shell starting");
  // Unlike gtk_init, the checked form returns on failure, which lets the process end with our own
  // message and status.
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
  // Registered before the first view exists, since the windows load their pages from this scheme.
  // No destroy function is given because the local shared pointer owns the Runtime.
  webkit_web_context_register_uri_scheme(runtime->web_context, std::string(kAppScheme).c_str(), serve_asset,
                                         runtime.get(), nullptr);
  runtime->set_running(true);
  // Plug-ins are initialised before the windows are built, because build_window already asks them
  // for scripts and calls window_created.
  for (auto& plugin : runtime->plugins) plugin->initialise(app);

  // Makes room for all records, even those skipped below, so adding a slot for one of them does
  // not move the others while build_window holds a reference to its own.
  runtime->slots.reserve(runtime->context.config.windows.size());
  WebKitWebView* first_view = nullptr;
  for (const auto& record : runtime->context.config.windows) {
    if (!record.create_at_startup) continue;
    build_window(runtime, record, first_view);
    // The first view built becomes the related view of those that follow, which is how they come
    // to share its web process.
    if (first_view == nullptr) first_view = runtime->slots.back().view;
  }
  g_debug("windows created");
  if (setup_hook_) {
    // The hook runs when the startup windows exist but before the main loop starts. A returned
    // text is an error and ends the process.
    if (auto error = setup_hook_(app)) fatal("error while running the application: set-up failed: " + *error);
  }
  gtk_main();
  // Runs while the local shared pointer still holds the Runtime, so the orderly end can use all of
  // it.
  runtime->shut_down(0);
}

}  // namespace shell
