// The least a page's polls through the native bridge can cost: one web view
// with the program's engine settings, whose page sends one message on each of
// the given intervals and awaits the answer, which the native side gives at
// once on the main thread (no command, no worker, no back end). Whatever the
// companion spends beyond this on the same schedule is its own.
//
//   bridge_floor INTERVAL_MS[,INTERVAL_MS...]   ("none": the page sets no timer)
//   bridge_floor --timers-only INTERVAL_MS[,...] (timers that send nothing)
//
//   bridge_floor --frames N ...   (also: a round 298-pixel picture in a 302-pixel
//                                 see-through window, moved N times a second,
//                                 as the minimap's pans repaint it)
//
// tools/bench/measure-bridge-floor runs it and reads its CPU.
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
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

// A picture of random 16-pixel blocks (so nothing in it is cheap to draw),
// clipped to a circle, moved by a pixel or two on every frame.
std::string moving_circle(int frames_per_second) {
  return "<style>html,body{margin:0;background:transparent}"
         "#c{position:absolute;left:2px;top:2px;width:298px;height:298px;border-radius:50%;overflow:hidden;"
         "border:0 solid;box-sizing:border-box;background:#050706}</style><div id=c></div><script>"
         "const canvas = document.createElement('canvas'); canvas.width = canvas.height = 512;"
         "const g = canvas.getContext('2d');"
         "for (let x = 0; x < 512; x += 16) for (let y = 0; y < 512; y += 16) {"
         " g.fillStyle = `hsl(${(x * 7 + y * 13) % 360} 40% ${30 + (x ^ y) % 40}%)`; g.fillRect(x, y, 16, 16); }"
         "const c = document.getElementById('c'); c.style.backgroundImage = `url(${canvas.toDataURL()})`;"
         "let step = 0; setInterval(() => { step++; c.style.backgroundPosition = `${-(step * 3) % 512}px ${-(step * 2) % 512}px`; }, " +
         std::to_string(1000 / frames_per_second) + ");</script>";
}

std::string page(const char* intervals, bool send, int frames_per_second) {
  std::string script = "const intervals = [" + std::string(intervals) + "];";
  script += send ? "for (const ms of intervals) setInterval(async () => {"
                   " JSON.parse(await window.webkit.messageHandlers.tarnwick.postMessage("
                   "'{\"command\":\"voice_status\",\"args\":{}}')); }, ms);"
                 : "for (const ms of intervals) setInterval(() => {}, ms);";
  const std::string body = frames_per_second > 0 ? moving_circle(frames_per_second) : "<p>bridge floor</p>";
  return "<!doctype html><html><body>" + body + "<script>" + script + "</script></body></html>";
}

}  // namespace

int main(int argc, char** argv) {
  shell::set_engine_environment();
  bool send = true;
  int frames_per_second = 0;
  int arg = 1;
  for (; arg < argc - 1; ++arg) {
    if (std::strcmp(argv[arg], "--timers-only") == 0) {
      send = false;
    } else if (std::strcmp(argv[arg], "--frames") == 0 && arg + 1 < argc - 1) {
      frames_per_second = std::atoi(argv[++arg]);
      if (frames_per_second < 1 || frames_per_second > 100) frames_per_second = -1;
    } else {
      break;
    }
  }
  if (arg != argc - 1 || frames_per_second < 0) {
    std::fprintf(stderr, "usage: bridge_floor [--timers-only] [--frames 1-100] INTERVAL_MS[,INTERVAL_MS...]|none\n");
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
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  if (frames_per_second > 0) {
    gtk_window_set_default_size(GTK_WINDOW(window), 302, 302);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
      gtk_widget_set_visual(window, visual);
    }
    gtk_widget_set_app_paintable(window, TRUE);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
  } else {
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  }
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page(intervals, send, frames_per_second).c_str(), "http://127.0.0.1/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
