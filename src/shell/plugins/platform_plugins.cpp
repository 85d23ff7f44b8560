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

SharedResponder share(Invocation& call) { return std::make_shared<Responder>(std::move(call.responder)); }

}  // namespace

// ---- HTTP bridge -------------------------------------------------------------

HttpPlugin::HttpPlugin() : bridge_(std::make_unique<HttpBridge>()) {}
HttpPlugin::~HttpPlugin() = default;

namespace {

void answer(const SharedResponder& responder, HttpBridgeResult result) {
  if (result.ok) {
    responder->resolve(std::move(result.value));
  } else {
    responder->reject(std::move(result.error));
  }
}

}  // namespace

bool HttpPlugin::handle(const AppHandle&, const std::string& command, Invocation& call) {
  auto responder = share(call);
  if (command != "fetch_send" || !responder->takes_answers_ahead()) {
    bridge_->call(command, std::move(call.args), std::move(call.scopes),
                  [responder](HttpBridgeResult result) { answer(responder, std::move(result)); });
    return true;
  }
  // A page reads the body right after the head: the body goes along with the
  // head's answer, which saves the page a round trip per request.
  HttpBridge* bridge = bridge_.get();
  bridge_->call(command, std::move(call.args), std::move(call.scopes), [responder, bridge](HttpBridgeResult head) {
    if (!head.ok || !head.value.is_object() || !head.value.contains("rid")) return answer(responder, std::move(head));
    const Json body_call{{"rid", head.value["rid"]}};
    bridge->call("fetch_read_body", body_call, {}, [responder, head, body_call](HttpBridgeResult body) mutable {
      if (!body.ok) return answer(responder, std::move(head));
      responder->resolve(std::move(head.value), AnswerAhead{"plugin:http|fetch_read_body", body_call,
                                                            std::move(body.value), "plugin:http|fetch_cancel_body"});
    });
  });
  return true;
}

// ---- URL opener --------------------------------------------------------------

OpenerPlugin::OpenerPlugin(bool open_links_on_click)
    : open_links_on_click_(open_links_on_click), launcher_(std::make_unique<platform::SerialWorker>("url-opener")) {}
OpenerPlugin::~OpenerPlugin() = default;

std::vector<std::string> OpenerPlugin::page_scripts() const {
  if (!open_links_on_click_) return {};
  return {std::string(opener_click_script())};
}

bool OpenerPlugin::handle(const AppHandle&, const std::string& command, Invocation& call) {
  if (command != "open_url") return false;
  if (!call.args.contains("url") || !call.args["url"].is_string()) {
    call.responder.reject("open_url needs the url as text");
    return true;
  }
  if (call.args.contains("with") && !call.args["with"].is_null()) {
    call.responder.reject("Opening a URL with a chosen program is not supported on this platform");
    return true;
  }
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

bool OpenerPlugin::open_link(const std::string& uri) {
  launcher_->post([uri] { launch_default_handler(uri); });
  return true;
}

// ---- global shortcuts --------------------------------------------------------

namespace {

}  // namespace

struct ShortcutOwners {
  std::mutex mutex;
  std::unordered_map<std::string, std::string> window_of;  // shortcut text -> window label
};

namespace {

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
  const std::string text = call->shortcuts[call->next++];
  auto after = [engine, owners, call, text](ShortcutResult result) {
    if (!result.ok) return call->responder->reject(result.error);
    {
      std::lock_guard lock(owners->mutex);
      if (call->registering) {
        owners->window_of[text] = call->label;
      } else {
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
  if (args.contains("shortcuts") && args["shortcuts"].is_array() && !args["shortcuts"].empty()) {
    for (const auto& text : args["shortcuts"]) {
      if (!text.is_string()) break;
      texts.push_back(text.get<std::string>());
    }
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
  shortcuts_ = std::make_unique<GlobalShortcuts>([app, owners](const std::string& shortcut, ShortcutState state) {
    std::string label;
    {
      std::lock_guard lock(owners->mutex);
      const auto found = owners->window_of.find(shortcut);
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
    shortcuts_->is_registered(texts->front(), [responder](ShortcutResult result) {
      if (result.ok) {
        responder->resolve(result.registered);
      } else {
        responder->reject(result.error);
      }
    });
    return true;
  }
  auto registration = std::make_shared<ShortcutRegistration>(
      ShortcutRegistration{std::move(*texts), 0, call.window_label, responder, command == "register"});
  next_shortcut(shortcuts_.get(), owners_, std::move(registration));
  return true;
}

}  // namespace shell
