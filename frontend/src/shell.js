// The one door from the page to the native side. The shell injects the frozen
// global window.__TARNWICK__ before any page script runs; browser tests
// install a stand-in of the same global. Nothing else in the front end touches
// that global.
//
// What the page expects of it:
//
//   label                  the window's label ("main", "minimap", "prime-overlay")
//   invoke(command, args)  Promise. Native commands by name, plug-in commands as
//                          "plugin:NAME|COMMAND". `args` is one JSON object of
//                          named arguments. Resolves with the JSON answer (null
//                          when there is none); rejects with the plain error text
//                          (a string, never an Error object).
//   listen(event, handler) Carries shell events to the page; answers an unlisten
//                          function. The handler gets { event, payload }.
//                          Events used here:
//                            "close-requested"  payload null. While the page has a
//                                               listener, the shell does not close
//                                               the window on a close request; it
//                                               hands the request to the page.
//                            "global-shortcut"  payload { shortcut, state }: each press
//                                               ("Pressed") and release ("Released")
//                                               of a registered shortcut; `shortcut`
//                                               is the text exactly as registered.
//   tokenStore             get() -> Promise<string|null>, set(token) -> Promise,
//                          delete(expected) -> Promise: the bearer token in the
//                          protected per-user store, shared by the three windows.
//                          delete() removes whatever is stored; delete(expected)
//                          removes the token only while it is still `expected`,
//                          checked and removed in one step by the store.
//
// Plug-in commands the page calls, with their argument and answer shapes:
//
//   plugin:http|fetch            { clientConfig: { method, url, headers, data } }
//                                  headers: list of [name, value] pairs, in order;
//                                  data: the request body as text, or null.
//                                  No time limit, redirect limit or proxy is given:
//                                  the bridge's own apply.
//                                -> rid (number) of the prepared request. A URL
//                                  outside the scope rejects here with
//                                  "url not allowed on the configured scope: " + URL.
//                                  The companion's shell starts the request here and
//                                  answers once the response is in, with the answers
//                                  of fetch_send and fetch_read_body along, which the
//                                  page's bridge then gives without a native call.
//   plugin:http|fetch_send       { rid } -> { status, statusText, url, headers, rid }
//                                  sends the request; headers as [name, value]
//                                  pairs; the answered rid names the response body.
//                                  A transport failure (refused, no route, time-out)
//                                  rejects with its text. Any status is an answer.
//   plugin:http|fetch_read_body  { rid } -> the whole response body: as text when it
//                                  is UTF-8, else as a list of bytes (read as UTF-8).
//                                  A body over 8 MiB fails fetch_send instead.
//   plugin:http|fetch_cancel     { rid }  abandons a prepared or running request.
//   plugin:http|fetch_cancel_body { rid } abandons an unread response body.
//                                  The native side frees a request by itself once
//                                  its body has been read or a step has failed;
//                                  the page never abandons a request today.
//   plugin:opener|open_url       { url } -> null once the URL was handed over.
//   plugin:global-shortcut|register { shortcuts: [text] } -> null; presses then
//                                  arrive as "global-shortcut" events.

function bridge() {
  const shell = globalThis.__TARNWICK__;
  if (!shell) {
    throw new Error('The companion shell is not available in this page');
  }
  return shell;
}

export function windowLabel() {
  return bridge().label;
}

export function invoke(command, args = {}) {
  return bridge().invoke(command, args);
}

// Answers a promise of the unlisten function; a refused listen rejects.
export async function listen(event, handler) {
  return bridge().listen(event, handler);
}

// The protected token store. Answers null when no token is stored.
export const tokenStore = {
  async get() {
    const token = await bridge().tokenStore.get();
    return typeof token === 'string' ? token : null;
  },
  set(token) {
    return bridge().tokenStore.set(token);
  },
  delete(expected) {
    return bridge().tokenStore.delete(expected);
  },
};

function bodyText(body) {
  if (typeof body === 'string') return body;
  if (Array.isArray(body)) return new TextDecoder().decode(Uint8Array.from(body));
  return '';
}

// Sends one HTTP request through the shell's HTTP bridge.
// request: { method, url, headers: [[name, value]...], body: text or null }.
// Answers { status, headers, body } with the body as text; a failure of the
// bridge itself rejects with the bridge's text.
export async function httpFetch({ method, url, headers, body }) {
  const rid = await invoke('plugin:http|fetch', {
    clientConfig: { method, url, headers, data: body ?? null },
  });
  const response = await invoke('plugin:http|fetch_send', { rid });
  const received = await invoke('plugin:http|fetch_read_body', { rid: response.rid });
  return { status: response.status, headers: response.headers ?? [], body: bodyText(received) };
}

export function openUrl(url) {
  return invoke('plugin:opener|open_url', { url });
}

// Registers a system-wide shortcut; the handler gets one event per press and
// one per release: { shortcut, state: "Pressed" | "Released" }.
export async function registerShortcut(shortcut, handler) {
  const unlisten = await listen('global-shortcut', (message) => {
    const event = message?.payload;
    if (event && event.shortcut === shortcut) handler(event);
  });
  try {
    await invoke('plugin:global-shortcut|register', { shortcuts: [shortcut] });
  } catch (error) {
    unlisten();
    throw error;
  }
}

// Takes over this window's close requests: the window no longer closes by
// itself, the handler decides.
export function onCloseRequested(handler) {
  return listen('close-requested', () => handler());
}
