// Runs in every window of the shell probe and reports what the page can and
// cannot do. The host names the scenario; each report is one line the test reads.
const bridge = window.__TARNWICK__;

async function settle(promise) {
  try {
    return { ok: true, value: await promise };
  } catch (error) {
    return { ok: false, error, isString: typeof error === 'string' };
  }
}

function waitFor(check, ms) {
  return new Promise((resolve) => {
    const started = Date.now();
    const timer = setInterval(async () => {
      const value = await check();
      if (value || Date.now() - started > ms) {
        clearInterval(timer);
        resolve(value);
      }
    }, 50);
  });
}

const report = (fields) => bridge.invoke('report', { label: bridge.label, ...fields });

// One request through the HTTP bridge, the way the front end sends it.
async function bridgeFetch(url, init = {}) {
  const rid = await bridge.invoke('plugin:http|fetch', {
    clientConfig: { method: init.method ?? 'GET', url, headers: init.headers ?? [], data: init.body ?? null },
  });
  const response = await bridge.invoke('plugin:http|fetch_send', { rid });
  const body = await bridge.invoke('plugin:http|fetch_read_body', { rid: response.rid });
  return { ...response, body: typeof body === 'string' ? body : new TextDecoder().decode(Uint8Array.from(body)) };
}

async function basics(config) {
  const result = {
    label: bridge.label,
    inlineRan: window.inlineRan === true,
    frozen: Object.isFrozen(bridge),
  };
  const same = await settle(fetch('/data.json').then((r) => r.json()));
  result.sameOrigin = same.ok ? same.value.probe : `failed: ${same.error}`;
  const other = await settle(fetch(`http://127.0.0.1:${config.port}/probe`, { mode: 'no-cors' }));
  result.otherOrigin = other.ok ? 'loaded' : 'blocked';
  result.echo = await bridge.invoke('echo', { text: 'hi', n: 2 });
  result.unknownCommand = await settle(bridge.invoke('no_such_command', {}));
  result.failingCommand = await settle(bridge.invoke('fail', {}));
  result.throwingCommand = await settle(bridge.invoke('throw', {}));
  result.throwingAnything = await settle(bridge.invoke('throw_anything', {}));
  result.ungranted = await settle(bridge.invoke('plugin:window|close', {}));
  result.unoffered = await settle(bridge.invoke('plugin:window|inner_size', {}));
  result.inScope = await settle(bridgeFetch(`${config.api}/garage-api/v1/echo?code=a%20b&n=1`, {
    method: 'POST',
    headers: [['Authorization', 'Bearer probe'], ['Content-Type', 'application/json']],
    body: `{"from":"${bridge.label}"}`,
  }));

  if (bridge.label === 'main') {
    const api = new URL(config.api);
    result.outOfScope = await settle(bridgeFetch(`${config.api}/garage-api/v1x/state`));
    result.otherPort = await settle(bridgeFetch(`http://127.0.0.1:${config.port}/garage-api/v1/state`));
    result.dotSegments = await settle(bridgeFetch(`${config.api}/garage-api/v1/%2e%2e/admin`));
    result.otherHost = await settle(bridgeFetch(`http://localhost:${api.port}/garage-api/v1/state`));
    // Requests at once: each body is its own request's, whatever order they
    // are read in; a body once read or given up cannot be read (again).
    const sent = (n) => bridge.invoke('plugin:http|fetch', {
      clientConfig: { method: 'POST', url: `${config.api}/garage-api/v1/echo?code=a%20b&n=1`, headers: [], data: `request ${n}` },
    }).then((rid) => bridge.invoke('plugin:http|fetch_send', { rid }));
    const readBody = (head) => settle(bridge.invoke('plugin:http|fetch_read_body', { rid: head.rid })
      .then((body) => JSON.parse(body).body));
    const heads = await Promise.all([sent(1), sent(2), sent(3)]);
    const dropped = await settle(bridge.invoke('plugin:http|fetch_cancel_body', { rid: heads[2].rid }));
    result.bodies = {
      second: await readBody(heads[1]),
      first: await readBody(heads[0]),
      firstAgain: await readBody(heads[0]),
      dropped,
      afterDrop: await readBody(heads[2]),
    };
    result.refusedOpen = await settle(bridge.invoke('plugin:opener|open_url', { url: 'file:///etc/passwd' }));
    result.stateFile = await settle(bridge.invoke('plugin:window-state|filename', {}));
    result.stateSaved = await settle(bridge.invoke('plugin:window-state|save_window_state', { flags: 63 }));
    result.directOpen = await settle(bridge.invoke('plugin:opener|open_url', { url: 'https://example.org/direct' }));
    // Raw message texts, as any script of the page could post them.
    // Only the reply's verdict is kept: the report itself must stay shallow.
    const post = (text) => settle(window.webkit.messageHandlers.tarnwick.postMessage(text)
      .then(JSON.parse).then((reply) => ({ ok: reply.ok, error: reply.error ?? null })));
    const nested = (depth) => `{"command":"echo","args":{"a":${'['.repeat(depth - 2)}${']'.repeat(depth - 2)}}}`;
    result.nestedAtLimit = await post(nested(128));
    result.nestedTooDeep = await post(nested(100000));
    // A link meant for elsewhere goes to the opener; the page stays.
    const link = document.createElement('a');
    link.href = 'https://example.org/clicked?from=link';
    link.target = '_blank';
    link.textContent = 'elsewhere';
    document.body.append(link);
    link.click();
    localStorage.setItem('probe', 'from-main');
    const channel = new BroadcastChannel('probe');
    setInterval(() => channel.postMessage('hello from main'), 100);
    result.shared = 'written';
    // How many messages of the HTTP bridge reach the native side while a
    // request is sent and read, answered or failed in transport.
    const handler = window.webkit.messageHandlers.tarnwick;
    const postMessage = handler.postMessage;
    let posted = 0;
    handler.postMessage = function counted(message) {
      if (String(message).startsWith('{"command":"plugin:http|')) posted += 1;
      return postMessage.call(this, message);
    };
    const counted = async (url) => {
      posted = 0;
      const answer = await settle(bridgeFetch(url));
      return { ...answer, posted };
    };
    result.messagesPerRequest = {
      answered: await counted(`${config.api}/garage-api/v1/echo?n=2`),
      failed: await counted(`${config.api}/garage-api/v1/no-answer`),
    };
    handler.postMessage = postMessage;
  } else {
    const channel = new BroadcastChannel('probe');
    let heard = null;
    channel.onmessage = (event) => { heard = event.data; };
    result.storage = await waitFor(() => localStorage.getItem('probe'), 8000);
    result.broadcast = await waitFor(() => heard, 8000);
  }
  await bridge.invoke('report', result);
}

// The token set in one window is read in the others.
async function token() {
  if (bridge.label === 'main') {
    await bridge.tokenStore.delete();
    await bridge.tokenStore.set('token-A');
    await report({ step: 'set', token: await bridge.tokenStore.get() });
  } else if (bridge.label === 'minimap') {
    const seen = await waitFor(async () => (await bridge.tokenStore.get()) === 'token-A', 8000);
    await report({ step: 'seen', seen });
  } else {
    await waitFor(async () => (await bridge.tokenStore.get()) === 'token-A', 8000);
    // A 401 to a request that carried another token leaves this one alone.
    await bridge.tokenStore.delete('token-stale');
    await report({ step: 'kept', token: await bridge.tokenStore.get() });
  }
}

// A window that has read the token (and may keep it) sees each change made
// in another window as soon as that window's call has answered.
async function tokenChanges() {
  const channel = new BroadcastChannel('token-changes');
  // Messages from the other window, in order, each taken once.
  const inbox = [];
  channel.onmessage = (event) => inbox.push(event.data);
  const heard = (type) => waitFor(() => {
    const at = inbox.indexOf(type);
    if (at < 0) return false;
    inbox.splice(at, 1);
    return true;
  }, 8000);
  if (bridge.label === 'main') {
    await bridge.tokenStore.delete();
    await bridge.tokenStore.set('token-A');
    await heard('holding');
    await bridge.tokenStore.delete();
    channel.postMessage('deleted');
    await heard('read');
    await bridge.tokenStore.set('token-B');
    channel.postMessage('replaced');
    await heard('read');
    await bridge.tokenStore.delete('token-B');
    channel.postMessage('deleted');
  } else if (bridge.label === 'minimap') {
    const seen = await waitFor(async () => (await bridge.tokenStore.get()) === 'token-A', 8000);
    const reads = [seen, await bridge.tokenStore.get(), await bridge.tokenStore.get()];
    let signal = 'holding';
    for (const change of ['deleted', 'replaced', 'deleted']) {
      channel.postMessage(signal);
      signal = 'read';
      await heard(change);
      reads.push(change, await bridge.tokenStore.get(), await bridge.tokenStore.get());
    }
    await report({ step: 'read', reads });
  }
}

// After a restart: the token is still there, and goes when its holder deletes it.
async function tokenAgain() {
  if (bridge.label !== 'main') return;
  const found = await bridge.tokenStore.get();
  const wrongType = await settle(bridge.tokenStore.set(42));
  await bridge.tokenStore.delete('token-A');
  await report({ step: 'restarted', found, afterDelete: await bridge.tokenStore.get(), wrongType });
}

async function shortcut() {
  const unlisten = await bridge.listen('global-shortcut', (event) => {
    report({ step: 'event', payload: event.payload });
  });
  if (bridge.label !== 'main') return;
  const held = await settle(bridge.invoke('plugin:global-shortcut|register', { shortcuts: ['Ctrl+Shift+F5'] }));
  const registered = await settle(bridge.invoke('plugin:global-shortcut|register', { shortcuts: ['Alt+M'] }));
  const isRegistered = await settle(bridge.invoke('plugin:global-shortcut|is_registered', { shortcut: 'Alt+M' }));
  const registerAll = await settle(bridge.invoke('plugin:global-shortcut|register_all', { shortcuts: ['Alt+N'] }));
  await report({ step: 'ready', held, registered, isRegistered, registerAll, unlisten: typeof unlisten });
}

// The main window's close request comes to the page while it listens.
async function close() {
  if (bridge.label !== 'main') return;
  let unlisten = null;
  unlisten = await bridge.listen('close-requested', async (event) => {
    await report({ step: 'close-requested', payload: event.payload });
    await unlisten();
    await report({ step: 'released' });
  });
  await report({ step: 'ready' });
}

// Only says that the page runs: the test looks at the windows and files.
async function windowState() {
  await report({ step: 'ready' });
}

const config = await bridge.invoke('probe_config', {});
// What the page writes to its console, and an error nobody catches.
async function consoleMessages() {
  if (bridge.label !== 'main') return;
  console.warn('probe console warning', { n: 1 });
  setTimeout(() => { throw new Error('probe uncaught failure'); }, 0);
  await report({ step: 'ready' });
}

// One reply held while every page stays quiet for longer than WebKit keeps
// its idle script context, then more calls.
async function quietReply() {
  if (bridge.label !== 'main') return;
  const late = await settle(bridge.invoke('answer_later', { ms: 12000 }));
  const after = [];
  for (let i = 0; i < 20; i += 1) after.push(await settle(bridge.invoke('echo', { n: i })));
  await report({ step: 'answered', late, after: after.filter((r) => r.ok && r.value.args.n >= 0).length });
}

const scenarios = { basics, 'quiet-reply': quietReply, token, 'token-changes': tokenChanges, 'token-again': tokenAgain, shortcut, close, console: consoleMessages,
  'window-state': windowState };
try {
  await scenarios[config.scenario](config);
} catch (error) {
  await report({ step: 'failed', error: String(error) });
}
