// Shared helpers of the tests that drive the real companion in real windows
// (run inside tests/support/with-x11): starting it in a private world,
// finding its windows, clicking, screenshots and clean-up by process group.
import { spawn, execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class TestFailure extends Error {}

export function fail(message) {
  throw new TestFailure(message);
}

// A logger of steps with the seconds since the test started.
export function stepLogger(name) {
  const startedAt = Date.now();
  return (text) => console.log(`${name}: ${((Date.now() - startedAt) / 1000).toFixed(1)} s ${text}`);
}

// Answers the tool's output, or null when it failed: while windows are being
// created and destroyed, X answers BadWindow to some of its queries.
export function tryRun(program, ...args) {
  try {
    return execFileSync(program, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] }).trim();
  } catch {
    return null;
  }
}

export function run(program, ...args) {
  const output = tryRun(program, ...args);
  if (output === null) fail(`${program} ${args.join(' ')} failed`);
  return output;
}

// A private XDG world (data, config, cache) whose http(s) handler appends each
// URL to a file, so no browser starts and the opened addresses can be read.
export function privateWorld(prefix = 'tarnwick-real-window-') {
  const home = mkdtempSync(join(tmpdir(), prefix));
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
    home, data, config, cache,
    opened: () => (existsSync(record) ? readFileSync(record, 'utf8').split('\n').filter(Boolean) : []),
    // A file somewhere under the data folder, by its base name.
    findData: (name) => {
      const match = readdirSync(data, { recursive: true }).find((f) => f.split('/').pop() === name);
      return match ? join(data, match) : null;
    },
    remove: () => rmSync(home, { recursive: true, force: true }),
  };
}

// Starts the companion in `world` in its own process group (so a failed run
// can end its web processes too). The session bus points at nothing, so no
// keyring can start and prompt: secrets land in the private fallback files.
// Sound goes to the private daemon of tests/support/with-pulseaudio when the
// test runs under it, and otherwise nowhere: never to the desktop's server.
//
// With { captureOutput: true } its standard error is also kept, for
// companion.output(); it still reaches the test's own standard error.
export function startCompanion(program, world, extraEnv = {}, { captureOutput = false } = {}) {
  const companion = { exit: null };
  let output = '';
  const sound = process.env.PULSE_SERVER ? {} : {
    PULSE_SERVER: `unix:${join(world.home, 'no-sound-server')}`,
    PULSE_COOKIE: join(world.home, 'pulse-cookie'),
  };
  companion.child = spawn(program, [], {
    env: {
      ...process.env,
      XDG_DATA_HOME: world.data,
      XDG_CONFIG_HOME: world.config,
      XDG_CACHE_HOME: world.cache,
      DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent',
      ...sound,
      ...extraEnv,
    },
    stdio: ['ignore', 'inherit', captureOutput ? 'pipe' : 'inherit'],
    detached: true,
  });
  if (captureOutput) {
    companion.child.stderr.on('data', (chunk) => {
      output += chunk.toString();
      process.stderr.write(chunk);
    });
  }
  companion.output = () => output;
  companion.exited = new Promise((done) => {
    companion.child.on('exit', (code, signal) => done(companion.exit = { code, signal }));
    companion.child.on('error', (error) => done(companion.exit = { error: error.message }));
  });
  // Resolves with the exit record, or null after `ms`; the timer does not keep
  // the test alive once the race is decided.
  companion.exitWithin = (ms) =>
    Promise.race([companion.exited, new Promise((r) => setTimeout(() => r(null), ms).unref())]);
  companion.processes = () => tryRun('ps', '-o', 'pid,stat,wchan:20,etime,args', '-g', String(companion.child.pid));
  // Ends the companion and its web processes, whichever are left.
  companion.stop = async () => {
    const signal = (name) => { try { process.kill(-companion.child.pid, name); } catch { /* none left */ } };
    signal('SIGTERM');
    await sleep(companion.exit ? 0 : 3000);
    signal('SIGKILL');
  };
  return companion;
}

// Polls `condition` until it answers something other than undefined, null or
// false; fails early when the companion (if given) has ended meanwhile.
export async function waitFor(what, condition, { timeout = 15000, companion = null } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await condition();
    if (value !== undefined && value !== null && value !== false) return value;
    if (companion?.exit) fail(`the companion ended (${JSON.stringify(companion.exit)}) while waiting for ${what}`);
    if (Date.now() > end) fail(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

export function windowGeometry(id) {
  const geometry = tryRun('xdotool', 'getwindowgeometry', '--shell', id);
  if (!geometry) return null;
  const fields = Object.fromEntries(geometry.split('\n').map((line) => line.split('=')));
  return { id, x: Number(fields.X), y: Number(fields.Y), width: Number(fields.WIDTH), height: Number(fields.HEIGHT) };
}

// The first mapped client window with this exact title that is wider than
// `minWidth` (the frame and small helper windows share some titles).
export function findWindow(title, minWidth = 200) {
  const ids = tryRun('xdotool', 'search', '--onlyvisible', '--name', `^${title}$`);
  if (!ids) return null;
  for (const id of ids.split('\n')) {
    const geometry = windowGeometry(id);
    if (geometry && geometry.width > minWidth) return geometry;
  }
  return null;
}

export const findDashboard = () => findWindow('Tarnwick Companion');

// Where the dashboard's fixed controls stand inside its window: the top bar is
// 68 px high with "Connect Steam" its right-most item, 24 px in from the right
// edge and about 100 px wide; the sidebar's items are 48 px apart from y = 107.
export const dashboardPoints = {
  connectButton: (dashboard) => ({ x: dashboard.width - 64, y: 34 }),
  sidebarItem: (index) => ({ x: 90, y: 107 + 48 * index }),
};
export const SIDEBAR = { map: 0, friends: 1, storage: 2, commands: 3, voice: 4, prime: 5, settings: 6 };

// A click at coordinates inside the client window, so the frame does not count.
export function clickInWindow(window, x, y) {
  return tryRun('xdotool', 'mousemove', '--window', window.id, String(Math.round(x)), String(Math.round(y)), 'click', '1') !== null;
}

// Clicks a point of a window once a second until `done()` holds: the page
// may still be starting, and clicks before that do nothing.
export function clickUntil(window, { x, y }, done, { what = 'the click to take', timeout = 30000, companion = null } = {}) {
  let lastClick = 0;
  return waitFor(what, () => {
    if (done()) return true;
    if (Date.now() - lastClick >= 1000) {
      clickInWindow(window, x, y);
      lastClick = Date.now();
    }
    return false;
  }, { timeout, companion });
}

// Asks the window manager to close the window, as its close button would.
export function closeWindow(window) {
  run('wmctrl', '-i', '-c', `0x${Number(window.id).toString(16)}`);
}

// Where a test's screenshots go: the build's artifacts folder.
export function artifactPath(name) {
  const folder = process.env.TARNWICK_BROWSER_ARTIFACTS ?? join(process.cwd(), 'build', 'browser-artifacts');
  mkdirSync(folder, { recursive: true });
  return join(folder, name);
}

// A PNG of the whole screen (or one window) through ImageMagick's import.
export function screenshot(path, window = null) {
  run('import', '-window', window ? window.id : 'root', path);
  return path;
}

// Brings a window to the front through the window manager, as a click on its
// taskbar entry would.
export function activateWindow(window) {
  return tryRun('xdotool', 'windowactivate', '--sync', window.id) !== null;
}

// Another program's window: a plain one-colour window with this exact title
// (the game, say, which is recognised only by its title). Stopped by its pid.
export function startPlainWindow(title, { colour = '#2d6cc0', geometry = '1920x1080+0+0' } = {}) {
  const child = spawn('xmessage', ['-title', title, '-bg', colour, '-fg', colour, '-geometry', geometry, title],
    { stdio: 'ignore' });
  return {
    child,
    find: () => findWindow(title),
    stop: () => { try { child.kill('SIGTERM'); } catch { /* gone already */ } },
  };
}

// The colours of a screen area as the screen shows it (composited, when a
// compositing manager runs): an accessor (x, y) -> [r, g, b], relative to the
// area's top left corner.
export function screenPixels({ x, y, width, height }) {
  const text = execFileSync('import', ['-window', 'root', '-crop', `${width}x${height}+${x}+${y}`, '-depth', '8', 'txt:-'],
    { encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 });
  const pixels = new Map();
  for (const match of text.matchAll(/^(\d+),(\d+): \((\d+),(\d+),(\d+)/gm)) {
    pixels.set(`${match[1]},${match[2]}`, [Number(match[3]), Number(match[4]), Number(match[5])]);
  }
  if (pixels.size !== width * height) fail(`import gave ${pixels.size} pixels for a ${width} x ${height} area`);
  return (px, py) => pixels.get(`${px},${py}`);
}

// The window the window manager reports as active (a decimal id), or null.
export function activeWindow() {
  const line = tryRun('xprop', '-root', '_NET_ACTIVE_WINDOW');
  const found = line && /window id # (0x[0-9a-f]+)/i.exec(line);
  return found ? String(Number(found[1])) : null;
}

export const isViewable = (id) => (tryRun('xwininfo', '-id', id) ?? '').includes('IsViewable');

export const isMinimised = (id) => (tryRun('xprop', '-id', id, 'WM_STATE') ?? '').includes('Iconic');

// Types a key combination ("alt+m") as the keyboard would, through XTest.
export function pressKeys(combination) {
  return tryRun('xdotool', 'key', '--clearmodifiers', combination) !== null;
}
