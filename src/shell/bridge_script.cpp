#include "shell/bridge_script.h"

#include <nlohmann/json.hpp>

namespace shell {

namespace {

// Replies arrive as JSON text {"ok":bool,"value"|"error":…}. A failure rejects
// with the plain error text, so pages never see an added "Error: ".
constexpr std::string_view kBridge = R"JS((() => {
  const label = __LABEL__;
  const channel = window.webkit.messageHandlers.tarnwick;
  const listeners = new Map();
  let nextListener = 1;
  function invoke(command, args = {}) {
    let message;
    try {
      message = JSON.stringify({ command: String(command), args: args ?? {} });
    } catch (e) {
      return Promise.reject(`invalid args for command \`${command}\`: ${e && e.message}`);
    }
    return channel.postMessage(message).then((text) => {
      const reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      throw reply.error;
    }, (e) => { throw String((e && e.message) || e); });
  }
  function listen(event, handler) {
    if (typeof handler !== 'function') throw new TypeError('listen needs a handler function');
    const id = nextListener++;
    listeners.set(id, { event: String(event), handler });
    return () => { listeners.delete(id); };
  }
  function dispatch(event, payload) {
    for (const entry of [...listeners.values()]) {
      if (entry.event !== event) continue;
      try { entry.handler({ event, payload }); } catch (e) { console.error(e); }
    }
  }
  Object.defineProperty(window, '__TARNWICK_EVENT__', { value: dispatch });
  Object.defineProperty(window, '__TARNWICK__', {
    value: Object.freeze({ label, invoke, listen }),
    enumerable: true,
  });
})();)JS";

}  // namespace

std::string bridge_script(std::string_view label) {
  std::string script(kBridge);
  const std::string quoted = nlohmann::json(std::string(label)).dump();
  script.replace(script.find("__LABEL__"), 9, quoted);
  return script;
}

std::string event_dispatch_script(std::string_view event_json, std::string_view payload_json) {
  return "window.__TARNWICK_EVENT__ && window.__TARNWICK_EVENT__(" + std::string(event_json) + ", " +
         std::string(payload_json) + ");";
}

}  // namespace shell
