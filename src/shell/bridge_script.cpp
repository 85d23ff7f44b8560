/*
 * Supplies, as text, the JavaScript through which pages call the shell, and the short calls with
 * which the shell reaches back into a page. A page's invoke() posts command and args as JSON text
 * to the tarnwick message handler and settles its promise from the JSON reply. Answers sent along
 * under "ahead" wait in a map keyed by that same text, and the first matching call uses one up. In
 * the other direction the shell evaluates calls to two window properties, one for events and one
 * for token changes, which exist once the injected script has run.
 */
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
  // Answers the shell sent ahead, by the message of the call they answer; and
  // which call drops one unasked.
  const answersAhead = new Map();
  const forgetters = new Map();
  function keepAnswerAhead(ahead) {
    const key = JSON.stringify({ command: String(ahead.command), args: ahead.args ?? {} });
    answersAhead.set(key, ahead.ok === false ? { ok: false, error: String(ahead.error) } : { ok: true, value: ahead.value });
    if (ahead.forgetOn) forgetters.set(JSON.stringify({ command: String(ahead.forgetOn), args: ahead.args ?? {} }), key);
  }
  function invoke(command, args = {}) {
    let message;
    try {
      message = JSON.stringify({ command: String(command), args: args ?? {} });
    } catch (e) {
      return Promise.reject(`invalid args for command \`${command}\`: ${e && e.message}`);
    }
    if (answersAhead.has(message)) {
      const answer = answersAhead.get(message);
      answersAhead.delete(message);
      return answer.ok ? Promise.resolve(answer.value) : Promise.reject(answer.error);
    }
    if (forgetters.has(message)) {
      answersAhead.delete(forgetters.get(message));
      forgetters.delete(message);
    }
    return channel.postMessage(message).then((text) => {
      const reply = JSON.parse(text);
      if (Array.isArray(reply.ahead)) reply.ahead.forEach(keepAnswerAhead);
      if (reply.ok) return reply.value;
      throw reply.error;
    }, (e) => { throw String((e && e.message) || e); });
  }
  // Resolves with the unlisten function once the shell knows of the
  // listener; a refused listen rejects with the refusal text.
  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    const name = String(event);
    const id = nextListener++;
    listeners.set(id, { event: name, handler });
    const unlisten = () => {
      if (!listeners.delete(id)) return Promise.resolve();
      return invoke('plugin:event|unlisten', { event: name, handler: id });
    };
    return invoke('plugin:event|listen', { event: name, handler: id }).then(
      () => unlisten,
      (error) => { listeners.delete(id); throw error; });
  }
  // The bearer token, shared by every window. delete(expected) deletes only
  // while the stored token is still `expected`. A read the shell lets the
  // page hold answers later reads until the shell says a change is coming.
  let heldToken = null;
  let tokenEpoch = 0;
  function readToken() {
    if (heldToken !== null) return Promise.resolve(heldToken);
    return invoke('shell:token|get', {}).then((answer) => {
      if (answer.epoch >= tokenEpoch) {
        tokenEpoch = answer.epoch;
        if (answer.hold && typeof answer.token === 'string') heldToken = answer.token;
      }
      return answer.token;
    });
  }
  function tokenChanging(epoch) {
    heldToken = null;
    if (epoch > tokenEpoch) tokenEpoch = epoch;
  }
  Object.defineProperty(window, '__TARNWICK_TOKEN_CHANGING__', { value: tokenChanging });
  const tokenStore = Object.freeze({
    get: readToken,
    set: (token) => invoke('shell:token|set', { token }),
    delete: (expected) => invoke('shell:token|delete', expected === undefined ? {} : { expected }),
  });
  function dispatch(event, payload) {
    for (const entry of [...listeners.values()]) {
      if (entry.event !== event) continue;
      try { entry.handler({ event, payload }); } catch (e) { console.error(e); }
    }
  }
  Object.defineProperty(window, '__TARNWICK_EVENT__', { value: dispatch });
  Object.defineProperty(window, '__TARNWICK__', {
    value: Object.freeze({ label, invoke, listen, tokenStore }),
    enumerable: true,
  });
})();)JS";

// Development builds: the page's console and its uncaught errors reach the
// program's standard error as {level, source, line, text}. The original
// console methods still run.
constexpr std::string_view kConsoleForward = R"JS((() => {
  const channel = window.webkit.messageHandlers['tarnwick-console'];
  if (!channel) return;
  const asText = (value) => {
    if (typeof value === 'string') return value;
    if (value instanceof Error) return value.stack ? `${value}\n${value.stack}` : String(value);
    try { return JSON.stringify(value) ?? String(value); } catch { return String(value); }
  };
  const send = (level, source, line, values) => {
    try {
      channel.postMessage(JSON.stringify({ level, source: String(source ?? ''), line: Number(line) || 0,
                                           text: values.map(asText).join(' ') }));
    } catch { /* a console must never throw */ }
  };
  // The caller's frame in JavaScriptCore's "function@url:line:column" form.
  const caller = () => {
    const frame = (new Error().stack ?? '').split('\n')[2] ?? '';
    const found = /^(?:.*@)?(.*):(\d+):\d+$/.exec(frame);
    return found ? [found[1], found[2]] : ['', 0];
  };
  for (const level of ['log', 'info', 'warn', 'error', 'debug']) {
    const original = console[level];
    console[level] = function forwarded(...values) {
      send(level, ...caller(), values);
      return original.apply(this, values);
    };
  }
  window.addEventListener('error', (event) =>
    send('error', event.filename, event.lineno, [`Uncaught ${event.error ?? event.message}`]));
  window.addEventListener('unhandledrejection', (event) =>
    send('error', '', 0, ['Unhandled promise rejection:', event.reason]));
})();)JS";

}  // namespace

// The script does nothing in a page without the tarnwick-console handler. It finds the calling
// line in the third stack frame, after caller() and forwarded(), so another function between those
// two would make it report the wrong place.
std::string console_forward_script() { return std::string(kConsoleForward); }

// The label is fixed into the text, so a script serves one label only. Answers sent ahead match on
// the whole message text, so their args need the same members in the same order as the page's
// call.
std::string bridge_script(std::string_view label) {
  std::string script(kBridge);
  // The dump adds quotes and escapes, so main becomes "main" and a quote inside the label cannot
  // end the JavaScript string early. It throws on a label that is not valid UTF-8.
  const std::string quoted = nlohmann::json(std::string(label)).dump();
  // 9 is the length of __LABEL__, which occurs once in the template.
  script.replace(script.find("__LABEL__"), 9, quoted);
  return script;
}

// The page drops its held token whatever the epoch, but its own count only rises. With that count
// at 5, a read answered late with epoch 4 still gives its caller the token, yet is not kept for
// later reads.
std::string token_changing_script(std::uint64_t epoch) {
  // The test before the call avoids a TypeError in a page where the bridge has not run.
  return "window.__TARNWICK_TOKEN_CHANGING__ && window.__TARNWICK_TOKEN_CHANGING__(" + std::to_string(epoch) + ");";
}

// Both arguments go in as JavaScript expressions, so they must already be JSON text: the event
// linked has to arrive as "linked", quotes included, as post_event does with dump(). The page
// walks a copy of its listeners, so one may unlisten during an event, and a handler that throws
// does not stop the next.
std::string event_dispatch_script(std::string_view event_json, std::string_view payload_json) {
  return "window.__TARNWICK_EVENT__ && window.__TARNWICK_EVENT__(" + std::string(event_json) + ", " +
         std::string(payload_json) + ");";
}

}  // namespace shell
