// Reads the real companion's pages from outside through WebKit's remote
// inspector, which the web engine opens when the companion starts with
// WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:PORT (builds with developer tools
// only). Tests use it to learn where an element stands and what a page shows;
// they still act through the X server, as a user would. Needs the WebSocket
// client of `node --experimental-websocket`.
import { createServer } from 'node:net';

// A loopback port that was free a moment ago.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The inspectable pages' socket paths, as the inspector's index page lists them.
async function pageSockets(port) {
  const response = await fetch(`http://127.0.0.1:${port}/`);
  const index = await response.text();
  return [...new Set([...index.matchAll(/\/socket\/\d+\/\d+\/WebPage/g)].map((m) => m[0]))];
}

class InspectedPage {
  constructor(socket, targetId) {
    this.socket = socket;
    this.targetId = targetId;
    this.nextId = 1;
    this.pending = new Map();
    socket.addEventListener('message', (event) => this.received(JSON.parse(String(event.data))));
  }

  received(message) {
    if (message.method !== 'Target.dispatchMessageFromTarget') return;
    const inner = JSON.parse(message.params.message);
    const waiter = this.pending.get(inner.id);
    if (!waiter) return;
    this.pending.delete(inner.id);
    if (inner.error) waiter.reject(new Error(inner.error.message));
    else if (inner.result.wasThrown) waiter.reject(new Error(inner.result.result.description));
    else waiter.resolve(inner.result.result.value);
  }

  // Evaluates an expression in the page; answers its value as JSON allows.
  evaluate(expression) {
    const id = this.nextId++;
    const message = JSON.stringify({ id, method: 'Runtime.evaluate', params: { expression, returnByValue: true } });
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.socket.send(JSON.stringify({ id, method: 'Target.sendMessageToTarget', params: { targetId: this.targetId, message } }));
    });
  }

  // The centre of the first element matching `selector`, in the page's (and
  // so the window's) coordinates; null while there is none or it is not laid out.
  centreOf(selector) {
    return this.evaluate(`(() => {
      const box = document.querySelector(${JSON.stringify(selector)})?.getBoundingClientRect();
      return box && box.width > 0 ? { x: box.left + box.width / 2, y: box.top + box.height / 2 } : null;
    })()`);
  }

  close() {
    this.socket.close();
  }
}

function openSocket(url) {
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(url);
    let targetId = null;
    const timer = setTimeout(() => { socket.close(); reject(new Error(`no page target at ${url}`)); }, 5000);
    socket.addEventListener('error', () => { clearTimeout(timer); reject(new Error(`inspector socket ${url} failed`)); });
    socket.addEventListener('message', function created(event) {
      const message = JSON.parse(String(event.data));
      if (message.method !== 'Target.targetCreated' || message.params.targetInfo.type !== 'page') return;
      targetId = message.params.targetInfo.targetId;
      socket.removeEventListener('message', created);
      clearTimeout(timer);
      resolve(new InspectedPage(socket, targetId));
    });
  });
}

// The page of the window with this label, or null while the inspector or the
// page is not there yet.
export async function inspectWindow(port, label) {
  let sockets;
  try {
    sockets = await pageSockets(port);
  } catch {
    return null;
  }
  for (const path of sockets) {
    let page;
    try {
      page = await openSocket(`ws://127.0.0.1:${port}${path}`);
      if ((await page.evaluate('window.__TARNWICK__?.label ?? null')) === label) return page;
    } catch {
      // a page still loading or gone: try the next
    }
    page?.close();
  }
  return null;
}

// The pages of several windows at once, by label, or null until all are
// there. A page takes one inspector connection at a time, so looking for one
// window after another would take over the connection of a page found before.
export async function inspectWindows(port, labels) {
  let sockets;
  try {
    sockets = await pageSockets(port);
  } catch {
    return null;
  }
  const found = new Map();
  for (const path of sockets) {
    let page;
    try {
      page = await openSocket(`ws://127.0.0.1:${port}${path}`);
      const label = await page.evaluate('window.__TARNWICK__?.label ?? null');
      if (labels.includes(label) && !found.has(label)) {
        found.set(label, page);
        continue;
      }
    } catch {
      // a page still loading or gone: try the next
    }
    page?.close();
  }
  if (labels.every((label) => found.has(label))) return found;
  for (const page of found.values()) page.close();
  return null;
}
