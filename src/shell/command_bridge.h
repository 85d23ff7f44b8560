#pragma once
// The command bridge between the pages and the native side: each page
// message is checked (our origin, the window's access to a plug-in command)
// and answered exactly once through its Responder; the shell's own token
// store and event commands; events sent to the pages' listeners; and, in
// development builds, the pages' console on standard error.

#include <webkit2/webkit2.h>

#include <string>

namespace shell {

class Runtime;

// What a window's signal handlers know of it.
struct SlotContext {
  Runtime* runtime;
  std::string label;
};

// The shell event a page listens for to take over its window's close requests.
inline constexpr const char* kCloseRequestedEvent = "close-requested";

// Whether `uri` is a page of our own origin.
bool is_our_origin(const char* uri);

// The content manager's "script-message-with-reply-received" handler; `data`
// is the Runtime.
gboolean on_script_message(WebKitUserContentManager* content, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data);

#ifndef TARNWICK_RELEASE
// The content manager's console handler; `data` is the window's SlotContext.
void on_console_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);
#endif

}  // namespace shell
