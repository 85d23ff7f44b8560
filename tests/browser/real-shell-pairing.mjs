#!/usr/bin/env node
// The real companion under X (run inside tests/support/with-x11) pairs with the
// stand-in back end through the real HTTP bridge, URL opener and token store:
//   tests/support/with-x11 node tests/browser/real-shell-pairing.mjs build/dev/src/tarnwick-companion
// The stand-in listens on the compiled-in default origin's port, so runs of
// this test must not overlap (CTest resource lock). The verification URL goes
// to a recording handler set up through a private XDG configuration, so no
// browser starts. The session bus is pointed at nothing, so no keyring can
// start and prompt: the token lands in the private fallback file. Closing the
// dashboard must then end the program with status 0.
import { spawn, execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { apiOriginFrom } from '../../frontend/api-origin.mjs';
import { createBackend } from '../services/backend.mjs';

const companion = resolve(process.argv[2] ?? 'build/dev/src/tarnwick-companion');
const origin = new URL(apiOriginFrom(process.env));
const TOKEN_FILE_NAME = 'tarnwick.companion.token.v1';
// The top bar is 68 px high; "Connect Steam" is its right-most item, 24 px in
// from the window's right edge and about 100 px wide.
const CONNECT_BUTTON = { fromRight: 64, y: 34 };

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const startedAt = Date.now();
const step = (text) => console.log(`real-shell pairing: ${((Date.now() - startedAt) / 1000).toFixed(1)} s ${text}`);

class TestFailure extends Error {}

function fail(message) {
  throw new TestFailure(message);
}

let companionExit = null; // { code, signal } once the companion has ended

// Polls `condition` until it answers something other than undefined, null or
// false; fails early when the companion has ended meanwhile.
async function waitFor(what, condition, timeout = 15000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = condition();
    if (value !== undefined && value !== null && value !== false) return value;
    if (companionExit) fail(`the companion ended (${JSON.stringify(companionExit)}) while waiting for ${what}`);
    if (Date.now() > end) fail(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// A private XDG world whose http(s) handler appends each URL to a file.
function urlRecorder(home) {
  const data = join(home, 'data');
  const config = join(home, 'config');
  const cache = join(home, 'cache');
  const record = join(home, 'opened-urls');
  const script = join(home, 'record-url');
  mkdirSync(join(data, 'applications'), { recursive: true });
  mkdirSync(config, { recursive: true });
  mkdirSync(cache, { recursive: true });
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${record}'\n`);
  chmodSync(script, 0o755);
  writeFileSync(join(data, 'applications', 'url-recorder.desktop'),
    `[Desktop Entry]\nType=Application\nName=URL recorder\nExec=${script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n`);
  writeFileSync(join(config, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=url-recorder.desktop\nx-scheme-handler/https=url-recorder.desktop\n');
  return {
    data, config, cache,
    opened: () => (existsSync(record) ? readFileSync(record, 'utf8').split('\n').filter(Boolean) : []),
  };
}

// Answers the tool's output, or null when it failed: while windows are being
// created and destroyed, X answers BadWindow to some of its queries.
function tryRun(program, ...args) {
  try {
    return execFileSync(program, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] }).trim();
  } catch {
    return null;
  }
}

function run(program, ...args) {
  const output = tryRun(program, ...args);
  if (output === null) fail(`${program} ${args.join(' ')} failed`);
  return output;
}

// The dashboard's own (client) window, once it is mapped.
function findDashboard() {
  const ids = tryRun('xdotool', 'search', '--onlyvisible', '--name', '^Tarnwick Companion$');
  if (!ids) return null;
  for (const id of ids.split('\n')) {
    const geometry = tryRun('xdotool', 'getwindowgeometry', '--shell', id);
    if (!geometry) continue;
    const fields = Object.fromEntries(geometry.split('\n').map((line) => line.split('=')));
    if (Number(fields.WIDTH) > 200) return { id, width: Number(fields.WIDTH) };
  }
  return null;
}

// The stored token file, found wherever the app data folder is.
function findTokenFile(folder) {
  const match = readdirSync(folder, { recursive: true }).find((f) => f.split('/').pop() === TOKEN_FILE_NAME);
  return match ? join(folder, match) : null;
}

const home = mkdtempSync(join(tmpdir(), 'tarnwick-real-shell-'));
const backend = createBackend();
let child = null;
try {
  await backend.listen(Number(origin.port), origin.hostname);
  const recorder = urlRecorder(home);
  child = spawn(companion, [], {
    env: {
      ...process.env,
      XDG_DATA_HOME: recorder.data,
      XDG_CONFIG_HOME: recorder.config,
      XDG_CACHE_HOME: recorder.cache,
      DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent',
    },
    stdio: ['ignore', 'inherit', 'inherit'],
    // Its own process group, so a failed run can end the web processes too.
    detached: true,
  });
  const exited = new Promise((done) => {
    child.on('exit', (code, signal) => done(companionExit = { code, signal }));
    child.on('error', (error) => done(companionExit = { error: error.message }));
  });

  const dashboard = await waitFor('the dashboard window', findDashboard, 30000);
  step('dashboard window mapped');

  // The page may still be starting: press "Connect Steam" (coordinates inside
  // the client window, so the frame does not count) until pairing starts.
  // Presses while a pairing runs are ignored by the page.
  const x = String(dashboard.width - CONNECT_BUTTON.fromRight);
  const y = String(CONNECT_BUTTON.y);
  const pairingStarted = () => backend.requests({ method: 'POST', path: '/companion/pair' }).length > 0;
  let lastPress = 0;
  await waitFor('the pairing request', () => {
    if (pairingStarted()) return true;
    if (Date.now() - lastPress >= 1000) {
      tryRun('xdotool', 'mousemove', '--window', dashboard.id, x, y, 'click', '1');
      lastPress = Date.now();
    }
    return false;
  }, 30000);
  await sleep(500);
  const pairs = backend.requests({ method: 'POST', path: '/companion/pair' });
  if (pairs.length !== 1) fail(`${pairs.length} pairing requests, expected 1`);
  step('pairing started');

  const [pairing] = backend.pairings();
  const url = await waitFor('the verification URL at the recorder', () => recorder.opened()[0], 30000);
  const expected = `${backend.origin}/pair?code=${encodeURIComponent(pairing.code)}`;
  if (url !== expected) fail(`opened ${url}, expected ${expected}`);
  backend.approve({ pair_id: pairing.pairId });
  step('verification URL recorded, pairing approved');

  await waitFor('the storage load with the new token', () => backend.requests({ path: '/companion/storage' })
    .some((r) => r.authorization === `Bearer ${pairing.token}`));
  step('storage loaded with the new token');

  const tokenFile = findTokenFile(recorder.data);
  if (!tokenFile) fail('no token file in the app data folder');
  if (readFileSync(tokenFile, 'utf8') !== pairing.token) fail('the token file does not hold the issued token');
  const mode = statSync(tokenFile).mode & 0o777;
  if (mode !== 0o600) fail(`the token file has mode ${mode.toString(8)}, expected 600`);
  if (recorder.opened().length !== 1) fail(`URLs opened: ${recorder.opened().join(', ')}`);

  // The window manager's close request goes to the page, which ends the
  // program through shutdown_companion.
  run('wmctrl', '-i', '-c', `0x${Number(dashboard.id).toString(16)}`);
  // An unref'd timer: it must not keep this script alive once the race is won.
  const noExit = new Promise((r) => setTimeout(() => r(null), 15000).unref());
  const outcome = await Promise.race([exited, noExit]);
  if (!outcome) {
    const open = tryRun('xdotool', 'search', '--name', '^Tarnwick Companion$') ? 'still open' : 'gone';
    const processes = tryRun('ps', '-o', 'pid,stat,wchan:20,etime,args', '-g', String(child.pid));
    fail(`the companion did not end after the close request (dashboard window ${open}); its processes:\n${processes}`);
  }
  if (outcome.code !== 0) fail(`the companion ended with ${JSON.stringify(outcome)}`);
  step('ended with status 0 after the close request: passed');
} catch (error) {
  console.error(`real-shell pairing: ${error instanceof TestFailure ? error.message : error.stack}`);
  process.exitCode = 1;
} finally {
  if (child) {
    // The companion and its web processes, whichever are left.
    const group = -child.pid;
    const signal = (name) => { try { process.kill(group, name); } catch { /* none left */ } };
    signal('SIGTERM');
    await sleep(companionExit ? 0 : 3000);
    signal('SIGKILL');
  }
  await backend.close();
  rmSync(home, { recursive: true, force: true });
}
