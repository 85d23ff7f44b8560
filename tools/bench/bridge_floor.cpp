// The least a page's polls through the native bridge can cost: one web view
// with the program's engine settings, whose page sends one message on each of
// the given intervals and awaits the answer, which the native side gives at
// once on the main thread (no command, no worker, no back end). Whatever the
// companion spends beyond this on the same schedule is its own.
//
//   bridge_floor INTERVAL_MS[,INTERVAL_MS...]   ("none": the page sets no timer)
//   bridge_floor --timers-only INTERVAL_MS[,...] (timers that send nothing)
//
// tools/bench/measure-bridge-floor runs it and reads its CPU.
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "shell/engine_environment.h"

namespace {

struct PendingAnswer {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

// The size of a typical poll's answer (a voice status).
constexpr const char* kAnswer =
    R"({"ok":true,"value":{"state":"off","detail":"","inputLevel":0,"outputLevel":0}})";

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), kAnswer);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

std::string page(const char* intervals, bool send) {
  std::string script = "const intervals = [" + std::string(intervals) + "];";
  script += send ? "for (const ms of intervals) setInterval(async () => {"
                   " JSON.parse(await window.webkit.messageHandlers.tarnwick.postMessage("
                   "'{\"command\":\"voice_status\",\"args\":{}}')); }, ms);"
                 : "for (const ms of intervals) setInterval(() => {}, ms);";
  return "<!doctype html><html><body><p>bridge floor</p><script>" + script + "</script></body></html>";
}

}  // namespace

int main(int argc, char** argv) {
  shell::set_engine_environment();
  const bool send = !(argc == 3 && std::strcmp(argv[1], "--timers-only") == 0);
  if (argc != (send ? 2 : 3)) {
    std::fprintf(stderr, "usage: bridge_floor [--timers-only] INTERVAL_MS[,INTERVAL_MS...]|none\n");
    return 2;
  }
  const char* intervals = argv[argc - 1];
  if (std::strcmp(intervals, "none") == 0) intervals = "";
  if (std::strspn(intervals, "0123456789,") != std::strlen(intervals)) {
    std::fprintf(stderr, "bridge_floor: intervals are milliseconds separated by commas: %s\n", intervals);
    return 2;
  }

  gtk_init(&argc, &argv);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "tarnwick", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::tarnwick", G_CALLBACK(on_message), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page(intervals, send).c_str(), "http://127.0.0.1/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
