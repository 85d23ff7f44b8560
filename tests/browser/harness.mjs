// Drives the built front end (frontend/dist) in Debian's Chromium, headless,
// against the stand-in back end. Each test file starts its own harness: a
// static server that sends the shell's content-security policy, the stand-in
// back end, and one browser context (so the pages share local storage and
// broadcast channels). Every page gets a stand-in of window.__TARNWICK__ that
// forwards its calls to the harness, which plays the shell: the HTTP bridge
// (with the shell's URL scope), the URL opener, global shortcuts, shell events,
// the token store and the native commands.
import { mkdtempSync, mkdirSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';
import { apiOriginFrom } from '../../frontend/api-origin.mjs';
import { API_PREFIX, createBackend } from '../services/backend.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const dist = join(root, 'frontend', 'dist');
const mapPacks = join(root, 'map-packs');
// The basemap tiles the build cuts from each pack, one folder per pack.
const mapTiles = process.env.TARNWICK_MAP_TILES ?? join(root, 'build', 'ci', 'map-tiles');
export const artifactsDir = process.env.TARNWICK_BROWSER_ARTIFACTS ?? join(root, 'build', 'browser-artifacts');

// The origin compiled into the front end. The page addresses the back end by
// it; the harness's HTTP bridge sends those requests to the stand-in's port.
export const compiledOrigin = apiOriginFrom(process.env);

const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
  '--disable-sync', '--no-first-run',
];

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml', '.json': 'application/json', '.webp': 'image/webp', '.png': 'image/png',
};

function contentSecurityPolicy() {
  return "default-src 'self'; img-src 'self' asset: data: blob:; style-src 'self' 'unsafe-inline'; "
    + `script-src 'self'; connect-src 'self' ipc: ipc://localhost ${compiledOrigin}`;
}

function startStaticServer() {
  if (!existsSync(join(dist, 'index.html'))) {
    throw new Error('frontend/dist is missing: run `npm run build` first');
  }
  const server = createServer((request, response) => {
    const path = new URL(request.url, 'http://page').pathname;
    // The map pack and its tiles are embedded beside the built front end, as in the shell.
    const tile = /^\/map-packs\/([^/]+)\/tiles(\/.*)$/.exec(path);
    const base = tile ? join(mapTiles, tile[1]) : path.startsWith('/map-packs/') ? mapPacks : dist;
    const relative = tile ? tile[2] : path.startsWith('/map-packs/') ? path.slice('/map-packs'.length) : path;
    const file = normalize(join(base, relative === '/' ? 'index.html' : decodeURIComponent(relative)));
    if (!file.startsWith(base) || !existsSync(file)) {
      response.writeHead(404);
      response.end();
      return;
    }
    response.writeHead(200, {
      'Content-Type': CONTENT_TYPES[extname(file)] ?? 'application/octet-stream',
      'Content-Security-Policy': contentSecurityPolicy(),
      'Cache-Control': 'no-store',
    });
    response.end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Runs in every page before its scripts: the stand-in of the shell's global.
function installShellStandIn({ label, refuseEvents }) {
  const handlers = new Map();
  const call = async (operation, payload) => {
    const answer = await window.__tarnwickShell(operation, payload);
    if ('error' in answer) throw answer.error;
    return answer.value;
  };
  window.__tarnwickEmit = (event, payload) => {
    for (const handler of handlers.get(event) ?? []) handler({ event, payload: payload ?? null });
    return (handlers.get(event) ?? []).length;
  };
  window.__TARNWICK__ = Object.freeze({
    label,
    invoke: (command, args) => call('invoke', { command, args }),
    listen(event, handler) {
      if (refuseEvents.includes(event)) throw 'Command plugin:event|listen not allowed by ACL';
      if (!handlers.has(event)) handlers.set(event, []);
      handlers.get(event).push(handler);
      return () => handlers.set(event, handlers.get(event).filter((h) => h !== handler));
    },
    tokenStore: Object.freeze({
      get: () => call('token', { op: 'get' }),
      set: (token) => call('token', { op: 'set', token }),
      delete: (expected) => call('token', expected === undefined ? { op: 'delete' } : { op: 'delete', expected }),
    }),
  });
}

class ShellFailure {
  constructor(text) {
    this.text = text;
  }
}

const KEY_NAMES = new Set(['alt', 'ctrl', 'control', 'shift', 'meta', 'super', 'windows', 'tab', 'space', 'enter',
  'escape', 'backspace', 'insert', 'delete', 'home', 'end', 'pageup', 'pagedown', 'capslock', 'arrowleft', 'arrowup',
  'arrowright', 'arrowdown']);

// The native side's answer to a binding: null when taken, else its error text.
function bindingRefusal(shortcut) {
  if (shortcut === null || shortcut === undefined) return null;
  if (String(shortcut).trim() === '') return 'Push-to-talk key is empty';
  for (const raw of String(shortcut).split('+')) {
    const part = raw.trim();
    const name = part.toLowerCase();
    const known = KEY_NAMES.has(name) || /^(key|digit).$/.test(name) || /^f([1-9]|1[0-9]|2[0-4])$/.test(name);
    if (!known) return `Unsupported push-to-talk key: ${part}`;
  }
  return null;
}

// The native voice commands as the panel sees them, with knobs for the
// answers: device lists, a connect that takes a while or fails, refused
// settings or stops, and status polls that never answer. A session exists
// from a successful connect until a disconnect; tests move its state with
// setStatus.
export class VoiceFake {
  constructor() {
    this.reset();
  }

  reset() {
    this.devices = [
      [{ name: 'Built-in Microphone', isDefault: true }, { name: 'USB Headset Microphone', isDefault: false }],
      [{ name: 'Built-in Speakers', isDefault: true }, { name: 'USB Headset', isDefault: false }],
    ];
    this.devicesFailure = null;
    this.connectDelayMs = 0;
    this.connectFailure = null;
    this.disconnectFailure = null;
    this.settingsFailure = null;
    this.hangingStatuses = 0; // this many next voice_status calls never answer
    this.session = null;
    this.settings = null;
  }

  setStatus(fields) {
    this.session = { ...(this.session ?? offStatus()), ...fields };
  }

  status() {
    if (this.hangingStatuses > 0) {
      this.hangingStatuses -= 1;
      return new Promise(() => {});
    }
    return this.session ? { ...this.session } : offStatus();
  }

  answers() {
    const refuse = (text) => { if (text) throw new ShellFailure(text); };
    return {
      voice_status: () => this.status(),
      voice_devices: () => {
        refuse(this.devicesFailure);
        return structuredClone(this.devices);
      },
      voice_set_settings: ({ settings }) => {
        refuse(this.settingsFailure);
        this.settings = settings;
        return null;
      },
      voice_set_ptt_binding: ({ shortcut }) => {
        refuse(bindingRefusal(shortcut));
        return null;
      },
      voice_connect: async () => {
        if (this.connectDelayMs) await new Promise((resolve) => setTimeout(resolve, this.connectDelayMs));
        refuse(this.connectFailure);
        this.setStatus({ state: 'connecting', detail: 'Opening the private Tarnwick voice session…' });
        return null;
      },
      voice_disconnect: () => {
        this.session = null;
        refuse(this.disconnectFailure);
        return null;
      },
    };
  }
}

function offStatus() {
  return { state: 'disconnected', detail: 'Voice is off', inputLevel: 0, outputLevel: 0, udpActive: false, pttActive: false };
}

// The harness's side of the page bridge: one per harness, shared by its pages.
class ShellStandIn {
  constructor(backendOrigin) {
    this.backendOrigin = backendOrigin;
    this.token = null;
    // when set, reading the token fails with this text, as a damaged store does
    this.tokenReadFailure = null;
    this.calls = []; // { label, command, args } of every invoke
    this.opened = []; // URLs handed to the opener
    this.openFailure = null; // the opener's error text for every URL, when set
    this.voice = new VoiceFake();
    // command -> (args) => value, or throws ShellFailure; the voice commands
    // answer from the voice fake unless a test replaces them
    this.nativeAnswers = this.voice.answers();
    // { label, method, url, authorization, startedAt, endedAt } of every HTTP
    // request sent through the bridge; endedAt stays null while it is in flight
    this.exchanges = [];
    this.requests = new Map();
    this.nextRid = 1;
  }

  nativeCalls(command) {
    return this.calls.filter((c) => c.command === command);
  }

  // The voice commands sent, as [command, args], without the status polls
  // unless asked for.
  voiceCalls({ withStatus = false } = {}) {
    return this.calls
      .filter((c) => c.command.startsWith('voice_') && (withStatus || c.command !== 'voice_status'))
      .map((c) => [c.command, c.args]);
  }

  // The HTTP exchanges of one page whose URL path (without the API base and
  // query) is `path`.
  exchangesOf(label, path) {
    const url = `${compiledOrigin}${API_PREFIX}${path}`;
    return this.exchanges.filter((e) => e.label === label && e.url.split('?')[0] === url);
  }

  async handle(label, operation, payload) {
    try {
      if (operation === 'token') return { value: this.tokenOperation(payload) };
      this.calls.push({ label, command: payload.command, args: payload.args });
      return { value: await this.invoke(payload.command, payload.args ?? {}, label) };
    } catch (error) {
      if (error instanceof ShellFailure) return { error: error.text };
      throw error;
    }
  }

  // delete with `expected` removes the token only while it is still that
  // one, as the shell's store does in one step.
  tokenOperation({ op, token, expected }) {
    if (op === 'get' && this.tokenReadFailure) throw new ShellFailure(this.tokenReadFailure);
    if (op === 'get') return this.token;
    if (op === 'set') this.token = token;
    if (op === 'delete' && (expected === undefined || this.token === expected)) this.token = null;
    return null;
  }

  async invoke(command, args, label) {
    switch (command) {
      case 'plugin:http|fetch': return this.prepareRequest(args.clientConfig);
      case 'plugin:http|fetch_send': return this.sendRequest(args.rid, label);
      case 'plugin:http|fetch_read_body': return this.readBody(args.rid);
      case 'plugin:http|fetch_cancel':
      case 'plugin:http|fetch_cancel_body':
        this.requests.delete(args.rid);
        return null;
      case 'plugin:opener|open_url': return this.openUrl(args.url);
      case 'plugin:global-shortcut|register': return this.answerNative(command, args);
      default:
        if (command.startsWith('plugin:')) throw new ShellFailure(`Command ${command} not allowed by ACL`);
        return this.answerNative(command, args);
    }
  }

  answerNative(command, args) {
    const answer = this.nativeAnswers[command];
    return answer ? answer(args) : null;
  }

  prepareRequest(config) {
    const scope = `${compiledOrigin}${API_PREFIX}/`;
    if (!String(config.url).startsWith(scope)) {
      throw new ShellFailure(`url not allowed on the configured scope: ${config.url}`);
    }
    const rid = this.nextRid++;
    this.requests.set(rid, config);
    return rid;
  }

  async sendRequest(rid, label) {
    const config = this.requests.get(rid);
    this.requests.delete(rid);
    const url = this.backendOrigin + config.url.slice(compiledOrigin.length);
    const authorization = config.headers.find(([name]) => name.toLowerCase() === 'authorization')?.[1] ?? null;
    const exchange = { label, method: config.method, url: config.url, authorization, startedAt: Date.now(), endedAt: null };
    this.exchanges.push(exchange);
    let response;
    let body;
    try {
      response = await fetch(url, { method: config.method, headers: config.headers, body: config.data ?? undefined });
      body = await response.text();
    } catch (error) {
      throw new ShellFailure(`error sending request for url (${config.url}): ${error.cause?.code ?? error.message}`);
    } finally {
      exchange.endedAt = Date.now();
    }
    const bodyRid = this.nextRid++;
    this.requests.set(bodyRid, body);
    return { status: response.status, statusText: response.statusText, url: config.url, headers: [...response.headers], rid: bodyRid };
  }

  // The real bridge hands the body over as a list of bytes.
  readBody(rid) {
    const body = this.requests.get(rid);
    this.requests.delete(rid);
    return [...Buffer.from(body, 'utf8')];
  }

  openUrl(url) {
    if (!/^(https?:\/\/|mailto:|tel:)/.test(url)) throw new ShellFailure(`Not allowed to open url ${url}`);
    // a machine without a default browser: the opener's own failure text
    if (this.openFailure) throw new ShellFailure(this.openFailure);
    this.opened.push(url);
    return null;
  }
}

export { ShellFailure };

export async function startHarness({ fakeClock = false } = {}) {
  const backend = createBackend();
  const backendOrigin = await backend.listen(0);
  const pages = await startStaticServer();
  const pageOrigin = `http://127.0.0.1:${pages.address().port}`;
  const profile = mkdtempSync(join(tmpdir(), 'tarnwick-browser-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    chromiumSandbox: false,
    args: CHROMIUM_ARGS,
    viewport: { width: 1280, height: 800 },
    // Chromium keeps crash reports and keyring state under the home folder;
    // the test's own profile folder stands in for it.
    env: { ...process.env, HOME: profile, XDG_CONFIG_HOME: join(profile, 'config'), XDG_CACHE_HOME: join(profile, 'cache') },
  });
  if (fakeClock) await context.clock.install();
  const shell = new ShellStandIn(backendOrigin);
  const consoleErrors = [];

  async function openPage(label, { refuseEvents = [], viewport } = {}) {
    const page = await context.newPage();
    if (viewport) await page.setViewportSize(viewport);
    page.on('pageerror', (error) => consoleErrors.push(`${label}: ${error.message}`));
    await page.exposeBinding('__tarnwickShell', (source, operation, payload) => shell.handle(label, operation, payload));
    await page.addInitScript(installShellStandIn, { label, refuseEvents });
    await page.goto(`${pageOrigin}/index.html`);
    await pageWait(page, () => document.body.className !== '', undefined, `${label} page to start`);
    return page;
  }

  // options: Playwright's (omitBackground keeps a transparent page transparent)
  async function screenshot(page, name, options = {}) {
    mkdirSync(artifactsDir, { recursive: true });
    const path = join(artifactsDir, `${name}.png`);
    await page.screenshot({ ...options, path });
    return path;
  }

  async function stop() {
    await context.close().catch(() => {});
    await backend.close();
    pages.closeAllConnections();
    await new Promise((resolve) => pages.close(resolve));
    rmSync(profile, { recursive: true, force: true });
  }

  return { backend, shell, context, openPage, screenshot, stop, consoleErrors, pageOrigin };
}

// One harness for a whole test file: started before its first test, stopped
// after its last. `resetWorld()` puts the stand-in's world back as it was at
// the start and drops every scripted answer.
export function harnessForFile(options) {
  const suite = { harness: null };
  let startWorld;
  before(async () => {
    suite.harness = await startHarness(options);
    startWorld = structuredClone(suite.harness.backend.world);
  });
  after(async () => { await suite.harness?.stop(); });
  suite.resetWorld = () => {
    Object.assign(suite.harness.backend.world, structuredClone(startWorld));
    suite.harness.backend.unscript();
  };
  suite.startWorld = () => structuredClone(startWorld);
  return suite;
}

// Emits a shell event into a page, as the shell does; answers how many
// listeners took it.
export function emitShellEvent(page, event, payload) {
  return page.evaluate(([name, data]) => window.__tarnwickEmit(name, data), [event, payload]);
}

// Waits until a condition on the harness's side holds (real time). The limit
// is generous: a loaded two-core machine can hold a page back for seconds.
export async function waitUntil(condition, { timeout = 30000, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// Waits until a function evaluated in the page answers a true value. Polls
// from the test's side, so it works while the page's clock is faked.
export function pageWait(page, fn, arg, what = 'page condition', timeout = 30000) {
  return waitUntil(() => page.evaluate(fn, arg), { what, timeout });
}

export function textOf(page, selector) {
  return page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
}

// Stops the page's fake clock a moment ahead of its current time. The clock
// flows on while the call travels, so under load a small lead can already be
// in the past; a larger one is tried then. Answers the time it paused at.
export async function pauseClockSoon(page) {
  for (const lead of [100, 1000, 5000]) {
    try {
      const at = await page.evaluate((ahead) => Date.now() + ahead, lead);
      await page.clock.pauseAt(at);
      return at;
    } catch (error) {
      if (!String(error).includes('to the past')) throw error;
    }
  }
  throw new Error('could not pause the page clock ahead of its own time');
}
