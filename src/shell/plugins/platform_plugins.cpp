/*
 * Connects page commands to the HTTP bridge, the URL opener and the global shortcut engine. Each
 * handle moves the call's responder into a shared one, starts the work and returns; the answer
 * follows from a callback, which may run on another thread. The HTTP part chains bridge calls so
 * that one answer can carry the next ones along, and the opener queues its launches on a worker.
 * The shortcut part keeps a locked table of which window owns which shortcut, used to route key
 * events and to release shortcuts when a page is replaced; its initialise must run before shortcut
 * commands can be served.
 */
#include "shell/plugins/platform_plugins.h"

#include "shell/plugins/global_shortcut/global_shortcut.h"
#include "shell/plugins/http/http_bridge.h"
#include "shell/plugins/opener/url_opener.h"
#include "platform/serial_worker.h"

namespace shell {

// The opener's click script, compiled in from scripts/opener_click.js.
std::string_view opener_click_script();

namespace {

// Engines answer through copyable callbacks; a responder answers once.
using SharedResponder = std::shared_ptr<Responder>;

// Leaves call.responder moved from, so from here on only the shared one may answer. The argument
// checks in the handlers below therefore reject through call.responder before they call this.
SharedResponder share(Invocation& call) { return std::make_shared<Responder>(std::move(call.responder)); }

}  // namespace

// ---- HTTP bridge -------------------------------------------------------------

HttpPlugin::HttpPlugin() : bridge_(std::make_unique<HttpBridge>()) {}
// Destroying the bridge answers its open calls and joins its worker, so the raw bridge pointers
// held by the callbacks below rest on bridge_ living until then.
HttpPlugin::~HttpPlugin() = default;

namespace {

void answer(const SharedResponder& responder, HttpBridgeResult result) {
  if (result.ok) {
    responder->resolve(std::move(result.value));
  } else {
    responder->reject(std::move(result.error));
  }
}

// Answers sent ahead carry these prefixed names, while the bridge itself is called with the bare
// ones, such as "fetch_send".
constexpr const char* kSend = "plugin:http|fetch_send";
constexpr const char* kReadBody = "plugin:http|fetch_read_body";

// The body of a finished request, read on the bridge's own worker and handed
// to `done` as the answer of the page's fetch_read_body; nullopt when it
// cannot be read, and the page then asks for it as usual.
void read_body_ahead(HttpBridge* bridge, const Json& head, std::function<void(std::optional<AnswerAhead>)> done) {
  if (!head.is_object() || !head.contains("rid")) return done(std::nullopt);
  // Serves twice: as the arguments of the bridge call and, in the AnswerAhead, as the arguments of
  // the page call being answered. It must therefore have the very shape the page would send.
  const Json body_call{{"rid", head["rid"]}};
  // The scope list is empty because this call names a body by its id and carries no URL.
  bridge->call("fetch_read_body", body_call, {}, [body_call, done = std::move(done)](HttpBridgeResult body) {
    if (!body.ok) return done(std::nullopt);
    done(AnswerAhead{kReadBody, body_call, std::move(body.value), "plugin:http|fetch_cancel_body"});
  });
}

}  // namespace

// Command names are not checked here: whatever the two combined cases leave over goes to the
// bridge as it is, and the result is true in every case.
bool HttpPlugin::handle(const AppHandle&, const std::string& command, Invocation& call) {
  auto responder = share(call);
  HttpBridge* bridge = bridge_.get();
  const bool body_ahead = responder->takes_answers_ahead(kReadBody);
  // A page sends a request right after preparing it, and reads the body
  // right after the head. The bridge starts the transfer as it prepares it,
  // so `fetch` answers once the response is in, with the answers of the
  // page's next two calls along: one round trip per request instead of two.
  if (command == "fetch" && responder->takes_answers_ahead(kSend)) {
    bridge_->call(command, std::move(call.args), std::move(call.scopes),
                  [responder, bridge, body_ahead](HttpBridgeResult prepared) {
      // A request that cannot be prepared rejects fetch itself. A failure in the later send does
      // not: fetch still resolves with its id, and the error travels as the answer to fetch_send.
      if (!prepared.ok) return answer(responder, std::move(prepared));
      // If the bridge prepares request 7, this is {"rid": 7}. A head with "rid": 8 then leads to a
      // body read with {"rid": 8}, and fetch resolves with 7 plus both answers.
      const Json send_call{{"rid", prepared.value}};
      bridge->call("fetch_send", send_call, {}, [responder, bridge, body_ahead, rid = prepared.value,
                                                  send_call](HttpBridgeResult head) {
        // The head is copied, not moved, because read_body_ahead still takes the body id from it.
        AnswerAhead sent{kSend, send_call, head.ok ? Json(head.value) : Json(head.error), "plugin:http|fetch_cancel",
                         head.ok};
        if (!head.ok || !body_ahead) return responder->resolve(rid, {std::move(sent)});
        read_body_ahead(bridge, head.value, [responder, rid, sent](std::optional<AnswerAhead> body) mutable {
          // The head's answer goes first and the body's second, in the order of the page's calls.
          // Without a body the head still goes out alone.
          std::vector<AnswerAhead> ahead{std::move(sent)};
          if (body) ahead.push_back(std::move(*body));
          responder->resolve(rid, std::move(ahead));
        });
      });
    });
    return true;
  }
  // Reached when the page sends fetch_send as a call of its own; only the body can then go ahead.
  if (command == "fetch_send" && body_ahead) {
    bridge_->call(command, std::move(call.args), std::move(call.scopes), [responder, bridge](HttpBridgeResult head) {
      if (!head.ok) return answer(responder, std::move(head));
      // The callback copies head. Moving it in could empty head.value, which the same call passes
      // by reference.
      read_body_ahead(bridge, head.value, [responder, head](std::optional<AnswerAhead> body) mutable {
        if (!body) return answer(responder, std::move(head));
        responder->resolve(std::move(head.value), {std::move(*body)});
      });
    });
    return true;
  }
  bridge_->call(command, std::move(call.args), std::move(call.scopes),
                [responder](HttpBridgeResult result) { answer(responder, std::move(result)); });
  return true;
}

// ---- URL opener --------------------------------------------------------------

OpenerPlugin::OpenerPlugin(bool open_links_on_click)
    : open_links_on_click_(open_links_on_click), launcher_(std::make_unique<platform::SerialWorker>("url-opener")) {}
OpenerPlugin::~OpenerPlugin() = default;

std::vector<std::string> OpenerPlugin::page_scripts() const {
  // Without the option the page gets no click script, but the open_url command works all the same.
  if (!open_links_on_click_) return {};
  return {std::string(opener_click_script())};
}

bool OpenerPlugin::handle(const AppHandle&, const std::string& command, Invocation& call) {
  if (command != "open_url") return false;
  // Arguments that are not an object end here too, since contains is false for them.
  if (!call.args.contains("url") || !call.args["url"].is_string()) {
    call.responder.reject("open_url needs the url as text");
    return true;
  }
  // A null "with" counts as not given.
  if (call.args.contains("with") && !call.args["with"].is_null()) {
    call.responder.reject("Opening a URL with a chosen program is not supported on this platform");
    return true;
  }
  // Both functions given to post hold the responder, as either may be the one to answer.
  auto responder = share(call);
  // Starting the handler may wait on D-Bus or process start-up: never on the GTK thread.
  launcher_->post(
      [responder, scopes = std::move(call.scopes), url = call.args["url"].get<std::string>()] {
        const auto opened = open_url(scopes, url);
        if (opened.ok) {
          responder->resolve(nullptr);
        } else {
          responder->reject(opened.error);
        }
      },
      [responder](const std::string& error) { responder->reject("Could not open the URL: " + error); });
  return true;
}

// Skips open_url's scope check, so whether the link may open is for the caller to decide. True
// means the launch was queued; its outcome is dropped, as no page call waits for it.
bool OpenerPlugin::open_link(const std::string& uri) {
  launcher_->post([uri] { launch_default_handler(uri); });
  return true;
}

// ---- global shortcuts --------------------------------------------------------

namespace {

}  // namespace

// Shared by the plugin, the engine's event callback and calls under way, so it lives as long as
// any of them. The mutex guards window_of and is let go before the engine is called or an event is
// sent.
struct ShortcutOwners {
  std::mutex mutex;
  std::unordered_map<std::string, std::string> window_of;  // shortcut text -> window label
};

namespace {

// The state of one register or unregister call, passed from callback to callback until the
// responder answers. `next` is the index of the first text not yet given to the engine.
struct ShortcutRegistration {
  std::vector<std::string> shortcuts;
  std::size_t next = 0;
  std::string label;
  SharedResponder responder;
  bool registering = true;
};

// Registers or unregisters the call's shortcuts one after another, in order;
// the first failure answers the call.
void next_shortcut(GlobalShortcuts* engine, std::shared_ptr<ShortcutOwners> owners,
                   std::shared_ptr<ShortcutRegistration> call) {
  if (call->next == call->shortcuts.size()) return call->responder->resolve(nullptr);
  // The index moves on before the engine is called, so the callback finds the following text. With
  // two texts, next goes 0, 1, 2, and at 2 the call resolves.
  const std::string text = call->shortcuts[call->next++];
  auto after = [engine, owners, call, text](ShortcutResult result) {
    // Shortcuts handled before the failure stay as they are, and the later ones are not tried.
    if (!result.ok) return call->responder->reject(result.error);
    {
      // The inner block frees the lock before next_shortcut runs. If the engine answers at once,
      // the next callback locks the same mutex on this thread, which would otherwise deadlock.
      std::lock_guard lock(owners->mutex);
      if (call->registering) {
        // Recorded only once the engine has agreed. A text has one owner, so a later success under
        // the same text replaces the label.
        owners->window_of[text] = call->label;
      } else {
        // Entries are matched by parsed key, not by spelling, so one registered under another text
        // for the same key goes as well.
        const auto key = parse_shortcut(text).key;
        std::erase_if(owners->window_of, [&](const auto& entry) { return parse_shortcut(entry.first).key == key; });
      }
    }
    next_shortcut(engine, owners, call);
  };
  if (call->registering) {
    engine->register_shortcut(text, std::move(after));
  } else {
    engine->unregister_shortcut(text, std::move(after));
  }
}

// The texts a call names: {shortcuts: [text, ...]} or {shortcut: text}.
std::optional<std::vector<std::string>> shortcut_texts(const Json& args, std::string& error) {
  std::vector<std::string> texts;
  // An empty list does not count as given, and the single "shortcut" is tried instead. A returned
  // list thus has at least one text, which is_registered relies on when it takes the front.
  if (args.contains("shortcuts") && args["shortcuts"].is_array() && !args["shortcuts"].empty()) {
    for (const auto& text : args["shortcuts"]) {
      if (!text.is_string()) break;
      texts.push_back(text.get<std::string>());
    }
    // A break in the loop leaves fewer texts than elements: ["A", 5] gives 1 against 2, and the
    // whole call is refused.
    if (texts.size() == args["shortcuts"].size()) return texts;
  } else if (args.contains("shortcut") && args["shortcut"].is_string()) {
    return std::vector<std::string>{args["shortcut"].get<std::string>()};
  }
  error = "a shortcut text or a list of shortcut texts is needed";
  return std::nullopt;
}

}  // namespace

GlobalShortcutPlugin::GlobalShortcutPlugin() : owners_(std::make_shared<ShortcutOwners>()) {}
GlobalShortcutPlugin::~GlobalShortcutPlugin() = default;

void GlobalShortcutPlugin::initialise(const AppHandle& app) {
  auto owners = owners_;
  // The callback holds its own copies of app and owners and does not reach back into the plugin.
  shortcuts_ = std::make_unique<GlobalShortcuts>([app, owners](const std::string& shortcut, ShortcutState state) {
    std::string label;
    {
      std::lock_guard lock(owners->mutex);
      const auto found = owners->window_of.find(shortcut);
      // The lookup is by exact text. A shortcut whose owner has gone, such as one page_replaced
      // has just released, sends no event.
      if (found == owners->window_of.end()) return;
      label = found->second;
    }
    app.emit_to(label, kEvent, {{"shortcut", shortcut}, {"state", std::string(shortcut_state_name(state))}});
  });
}

void GlobalShortcutPlugin::page_replaced(const AppHandle&, const std::string& label) {
  if (!shortcuts_) return;
  std::vector<std::string> released;
  {
    // The owners go first, under the lock, so events stop reaching the window even before the
    // engine has let the shortcuts go. The texts are copied out because the engine is called only
    // after the lock is freed.
    std::lock_guard lock(owners_->mutex);
    std::erase_if(owners_->window_of, [&](const auto& entry) {
      if (entry.second != label) return false;
      released.push_back(entry.first);
      return true;
    });
  }
  // Carried out in order before anything the new page registers.
  for (auto& text : released) shortcuts_->unregister_shortcut(std::move(text), [](ShortcutResult) {});
}

bool GlobalShortcutPlugin::handle(const AppHandle&, const std::string& command, Invocation& call) {
  if (command != "register" && command != "unregister" && command != "is_registered") return false;
  if (!shortcuts_) {
    call.responder.reject("Global shortcuts are unavailable");
    return true;
  }
  std::string error;
  auto texts = shortcut_texts(call.args, error);
  if (!texts) {
    call.responder.reject(command + ": " + error);
    return true;
  }
  auto responder = share(call);
  if (command == "is_registered") {
    // Only the first text is asked about, even when the call gives a list.
    shortcuts_->is_registered(texts->front(), [responder](ShortcutResult result) {
      if (result.ok) {
        // `ok` says that the engine could answer; `registered` is the answer itself.
        responder->resolve(result.registered);
      } else {
        responder->reject(result.error);
      }
    });
    return true;
  }
  // By now the command is either register or unregister, so the last field being false means
  // unregister. The window label is what becomes the owner of each text.
  auto registration = std::make_shared<ShortcutRegistration>(
      ShortcutRegistration{std::move(*texts), 0, call.window_label, responder, command == "register"});
  next_shortcut(shortcuts_.get(), owners_, std::move(registration));
  return true;
}

}  // namespace shell
