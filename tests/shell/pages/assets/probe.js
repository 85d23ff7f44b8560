// Runs in every window of the shell probe and reports what the page can and cannot do.
const bridge = window.__TARNWICK__;
const result = {
  label: bridge.label,
  inlineRan: window.inlineRan === true,
  frozen: Object.isFrozen(bridge),
};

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
    const timer = setInterval(() => {
      const value = check();
      if (value || Date.now() - started > ms) {
        clearInterval(timer);
        resolve(value);
      }
    }, 50);
  });
}

const { port } = await bridge.invoke('probe_config', {});
const same = await settle(fetch('/data.json').then((r) => r.json()));
result.sameOrigin = same.ok ? same.value.probe : `failed: ${same.error}`;
const other = await settle(fetch(`http://127.0.0.1:${port}/probe`, { mode: 'no-cors' }));
result.otherOrigin = other.ok ? 'loaded' : 'blocked';
result.echo = await bridge.invoke('echo', { text: 'hi', n: 2 });
result.unknownCommand = await settle(bridge.invoke('no_such_command', {}));
result.failingCommand = await settle(bridge.invoke('fail', {}));
result.pluginCommand = await settle(bridge.invoke('plugin:http|fetch', {}));

if (bridge.label === 'main') {
  localStorage.setItem('probe', 'from-main');
  const channel = new BroadcastChannel('probe');
  setInterval(() => channel.postMessage('hello from main'), 100);
  result.shared = 'written';
} else {
  const channel = new BroadcastChannel('probe');
  let heard = null;
  channel.onmessage = (event) => { heard = event.data; };
  result.storage = await waitFor(() => localStorage.getItem('probe'), 8000);
  result.broadcast = await waitFor(() => heard, 8000);
}
await bridge.invoke('report', result);
