#!/usr/bin/env node
// The real companion under X (run inside tests/support/with-x11 and
// tests/support/with-pulseaudio) meets damaged stored files, hostile page
// messages and hostile voice services:
//   tests/support/with-x11 tests/support/with-pulseaudio node --experimental-websocket \
//       tests/browser/real-shell-bad-input.mjs build/ci/src/tarnwick-companion [--observe] [CASE ...]
// Each case starts the companion in a private world with a dead sound server
// and session bus, and reads its pages through WebKit's remote inspector.
// The voice cases (hostile proximity service and voice server) run when the
// build's development CA and the voice server program are given
// (TARNWICK_VOICE_DEV_CA_DIR, TARNWICK_MURMUR_FOR_TESTS) and the test runs
// inside tests/support/with-pulseaudio; they use its private sound server.
// Without --observe every case must behave soundly and the run fails
// otherwise; with --observe each case only prints what it saw, one JSON line
// per case (how the measurements before and after a change are taken).
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, lstatSync, mkdirSync, readFileSync, readdirSync, symlinkSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { createServer as createTlsServer } from 'node:tls';
import { apiOriginFrom } from '../../frontend/api-origin.mjs';
import { createBackend } from '../services/backend.mjs';
import { freePort, inspectWindow } from '../support/page-inspector.mjs';
import {
  TestFailure, clickUntil, closeWindow, fail, findDashboard, privateWorld, sleep, startCompanion, stepLogger,
  waitFor,
} from '../support/real-window.mjs';

const args = process.argv.slice(2);
const observe = args.includes('--observe');
const [programArg, ...wanted] = args.filter((a) => a !== '--observe');
const program = resolve(programArg ?? 'build/ci/src/tarnwick-companion');
const origin = new URL(apiOriginFrom(process.env));
const step = stepLogger('real-shell bad input');
const APP = 'com.tarnwick.companion';
const TOKEN_FILE = 'tarnwick.companion.token.v1';
const NESTING_ERROR = 'command message nested deeper than 128 levels';
const UNUSABLE_TOKEN = 'The back end issued a token this companion cannot use.';
const caDir = process.env.TARNWICK_VOICE_DEV_CA_DIR;
const murmur = process.env.TARNWICK_MURMUR_FOR_TESTS;
const voiceWorld = Boolean(caDir && murmur && process.env.PULSE_SERVER);

const appData = (world) => join(world.data, APP);
const windowStateFile = (world) => join(appData(world), '.window-state.json');
const tokenFile = (world) => join(appData(world), 'secrets', TOKEN_FILE);

function writeToken(world, bytes) {
  mkdirSync(join(appData(world), 'secrets'), { recursive: true, mode: 0o700 });
  writeFileSync(tokenFile(world), bytes, { mode: 0o600 });
}

function geometry(visible) {
  return { width: 1120, height: 760, x: 100, y: 60, prev_x: 100, prev_y: 60, maximized: false, visible,
    decorated: true, fullscreen: false };
}

// One run of the companion in its own world; `body` gets the running pieces.
// `backendOptions` go to the stand-in back end; with `sound` the companion
// gets the private sound server instead of a dead one.
async function withCompanion(prepare, body, { backendOptions = {}, sound = false } = {}) {
  const world = privateWorld('tarnwick-bad-input-');
  const backend = createBackend(backendOptions);
  let companion = null;
  let page = null;
  try {
    await backend.listen(Number(origin.port), origin.hostname);
    prepare?.(world, backend);
    const inspectorPort = await freePort();
    const start = () => startCompanion(program, world, {
      ...(sound ? {} : { PULSE_SERVER: 'unix:/nonexistent' }),
      WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${inspectorPort}`,
    });
    companion = start();
    const pieces = {
      world, backend, companion,
      // Ends the companion as its user does and starts it again in the same
      // world; answers how the first run ended.
      restart: async (dashboard) => {
        closeWindow(dashboard);
        const exit = await companion.exitWithin(15000);
        page?.close();
        page = null;
        await companion.stop();
        companion = start();
        pieces.companion = companion;
        return exit;
      },
      // The dashboard window, or null when none is mapped within `ms` or the
      // companion ended meanwhile.
      dashboard: async (ms = 30000) => {
        const end = Date.now() + ms;
        while (Date.now() < end && !companion.exit) {
          const found = findDashboard();
          if (found) return found;
          await sleep(200);
        }
        return null;
      },
      page: async () => {
        page ??= await waitFor('the dashboard page in the inspector', () => inspectWindow(inspectorPort, 'main'),
          { timeout: 30000, companion });
        return page;
      },
    };
    return await body(pieces);
  } finally {
    page?.close();
    if (companion) await companion.stop();
    await backend.close();
    world.remove();
  }
}

// What the dashboard shows once its start-up has loaded the Storage panel.
async function dashboardState(page, companion) {
  return waitFor('the dashboard start-up', () => evaluateWithin(page, `(() => {
    const fatal = document.querySelector('.fatal-error pre');
    if (fatal) return { fatal: fatal.textContent };
    const storage = document.getElementById('storage-status')?.textContent;
    if (!storage) return null;
    return { fatal: null, label: document.getElementById('connection-label').textContent,
      button: document.getElementById('connect-button').textContent, storage };
  })()`), { timeout: 30000, companion });
}

// Ends the companion as its user does: closing the dashboard.
async function closeDashboard(pieces, dashboard) {
  closeWindow(dashboard);
  return pieces.companion.exitWithin(15000);
}

// Presses "Connect Steam" until the back end sees the pairing start (a busy
// page may miss a click); answers the pairing.
async function startPairing(pieces, page, dashboard) {
  const button = await page.centreOf('#connect-button');
  await clickUntil(dashboard, button, () => pieces.backend.pairings().length > 0,
    { what: 'the pairing request', timeout: 20000, companion: pieces.companion });
  return pieces.backend.pairings()[0];
}

// An evaluation that gives up after `ms`: a page whose program died never answers.
function evaluateWithin(page, expression, ms = 3000) {
  return Promise.race([page.evaluate(expression).catch(() => null), sleep(ms).then(() => null)]);
}

// The first value the expression gives within `ms` (a loaded machine answers
// late), or null.
function readWithin(page, expression, what, ms = 15000) {
  return waitFor(what, () => evaluateWithin(page, expression), { timeout: ms }).catch(() => null);
}

// ---- the cases -----------------------------------------------------------------

const cases = {
  // A page message whose arguments nest 100,000 levels deep.
  async nesting() {
    return withCompanion(null, async (pieces) => {
      const dashboard = await pieces.dashboard();
      if (!dashboard) return { started: false, exit: pieces.companion.exit };
      const page = await pieces.page();
      await evaluateWithin(page, `(() => {
        const depth = 100000;
        const text = '{"command":"voice_settings","args":{"a":' + '['.repeat(depth) + ']'.repeat(depth) + '}}';
        window.deepReply = null;
        window.webkit.messageHandlers.tarnwick.postMessage(text).then(
          (reply) => { window.deepReply = JSON.parse(reply); },
          (error) => { window.deepReply = { rejected: String(error) }; });
        return true;
      })()`);
      const reply = await waitFor('the answer to the deep message',
        () => evaluateWithin(page, 'window.deepReply'), { timeout: 10000 }).catch(() => null);
      await sleep(500);
      const running = pieces.companion.exit === null;
      let stillAnswers = null;
      if (running) {
        await evaluateWithin(page, `window.__TARNWICK__.invoke('voice_settings').then(() => (window.after = 'answered'),
          (e) => (window.after = String(e))) && 'sent'`);
        stillAnswers = await readWithin(page, 'window.after', 'the answer after the deep message');
      }
      return { started: true, reply, running, exit: pieces.companion.exit, afterwards: stillAnswers };
    });
  },

  // A directory where the window-state file belongs.
  async 'window-state-folder'() {
    return withCompanion((world) => {
      mkdirSync(windowStateFile(world), { recursive: true });
      writeFileSync(join(windowStateFile(world), 'keep-me'), 'mine');
    }, async (pieces) => {
      const dashboard = await pieces.dashboard();
      if (!dashboard) return { started: false, exit: pieces.companion.exit };
      const exit = await closeDashboard(pieces, dashboard);
      const file = windowStateFile(pieces.world);
      const bad = `${file}.bad`;
      return {
        started: true, exit,
        keptAside: existsSync(join(bad, 'keep-me')) && readFileSync(join(bad, 'keep-me'), 'utf8') === 'mine',
        newFile: existsSync(file) && lstatSync(file).isFile() ? Object.keys(JSON.parse(readFileSync(file, 'utf8'))) : null,
      };
    });
  },

  // The dashboard saved as not visible; an entry of a window this version lacks.
  async 'main-saved-hidden'() {
    const retired = { width: 10, note: 'a window of an older version' };
    return withCompanion((world) => {
      mkdirSync(appData(world), { recursive: true });
      writeFileSync(windowStateFile(world), JSON.stringify({ main: geometry(false), retired }));
    }, async (pieces) => {
      const dashboard = await pieces.dashboard(20000);
      if (!dashboard) return { shown: false, exit: pieces.companion.exit };
      const exit = await closeDashboard(pieces, dashboard);
      const saved = JSON.parse(readFileSync(windowStateFile(pieces.world), 'utf8'));
      return { shown: true, exit, retiredKept: JSON.stringify(saved.retired) === JSON.stringify(retired) };
    });
  },
};

// Stored voice settings the panel could not have written (a volume as a
// megabyte of text, a mode as a number, a device as a number, a threshold as
// null) beside valid ones and a key of a later version, stored by one run and
// met by the next start: what the dashboard shows, what the native side got,
// and whether the stored text stays as it was.
// Made in the page: a megabyte does not pass the inspector's messages.
const HOSTILE_VOICE_SETTINGS = `JSON.stringify({
  inputDevice: 5, outputDevice: null, inputVolume: 'x'.repeat(1024 * 1024), outputVolume: 2.5, mode: 7,
  activationThreshold: null, pttKey: 'alt+F5', theme: 'dark' })`;
const VOICE_SETTINGS_KEY = 'tarnwick.voice.settings.v1';

cases['voice-settings-wrong-types'] = () => withCompanion(null, async (pieces) => {
  const first = await pieces.dashboard();
  if (!first) return { started: false, exit: pieces.companion.exit };
  const before = await pieces.page();
  await dashboardState(before, pieces.companion);
  await evaluateWithin(before, `localStorage.setItem('${VOICE_SETTINGS_KEY}', ${HOSTILE_VOICE_SETTINGS}) ?? true`);
  await sleep(2000); // the web engine writes local storage out a moment later
  const firstExit = await pieces.restart(first);
  const dashboard = await pieces.dashboard();
  if (!dashboard) return { started: false, firstExit, exit: pieces.companion.exit };
  const page = await pieces.page();
  const shown = await dashboardState(page, pieces.companion);
  const panel = shown.fatal === null ? await readWithin(page, `(() => {
    const text = (id) => document.getElementById(id).textContent;
    return { input: text('voice-input-volume-value'), output: text('voice-output-volume-value'),
      threshold: text('voice-threshold-value'), key: document.getElementById('voice-ptt-key').value,
      mode: document.querySelector('input[name="voice-mode"]:checked')?.value ?? null };
  })()`, 'the voice panel') : null;
  await evaluateWithin(page, `window.__TARNWICK__.invoke('voice_settings').then((s) => (window.nativeSettings = s),
    (e) => (window.nativeSettings = String(e))) && true`);
  const native = await readWithin(page, 'window.nativeSettings', 'the native settings');
  const storedKept = await evaluateWithin(page, `localStorage.getItem('${VOICE_SETTINGS_KEY}') === ${HOSTILE_VOICE_SETTINGS}`);
  return {
    started: true, firstExit, fatal: shown.fatal === null ? null : shown.fatal.slice(0, 200),
    fatalLength: shown.fatal?.length ?? 0, panel, native,
    storedKept,
  };
});

// A stored token that the bearer syntax does not allow: what the dashboard
// shows, whether the token stays, and whether a new pairing then links.
function storedTokenCase(bytes) {
  return () => withCompanion((world) => writeToken(world, bytes), async (pieces) => {
    const dashboard = await pieces.dashboard();
    if (!dashboard) return { started: false, exit: pieces.companion.exit };
    const page = await pieces.page();
    const shown = await dashboardState(page, pieces.companion);
    await sleep(1500); // a few passes of the position loop
    const label = await readWithin(page, `document.getElementById('connection-label').textContent`, 'the connection label');
    const tokenKept = existsSync(tokenFile(pieces.world));
    // Pairing again: "Connect Steam" (or whatever the button offers) and approve.
    let paired = null;
    const button = await readWithin(page, `document.getElementById('connect-button').textContent`, 'the connect button');
    if (shown.fatal === null && button === 'Connect Steam') {
      const pairing = await startPairing(pieces, page, dashboard).catch(() => null);
      if (pairing) {
        pieces.backend.approve({ pair_id: pairing.pairId });
        paired = await waitFor('the storage load with the new token', () => pieces.backend.requests({ path: '/companion/storage' })
          .some((r) => r.authorization === `Bearer ${pairing.token}`), { timeout: 15000 }).catch(() => false);
        paired = paired && existsSync(tokenFile(pieces.world)) && readFileSync(tokenFile(pieces.world), 'utf8') === pairing.token;
      }
    }
    return { ...shown, labelAfterLoop: label, tokenKept, pairedAgain: paired };
  });
}

cases['token-newline'] = storedTokenCase(Buffer.from('abc\ndef'));
cases['token-nul'] = storedTokenCase(Buffer.from('abc\0def'));
cases['token-10mb'] = storedTokenCase(Buffer.alloc(10 * 1024 * 1024, 'a'));
cases['token-bad-utf8'] = storedTokenCase(Buffer.from([0x61, 0x62, 0x63, 0xff]));

// The token file as a symlink loop: reading it fails.
cases['token-unreadable'] = () => withCompanion((world) => {
  mkdirSync(join(appData(world), 'secrets'), { recursive: true, mode: 0o700 });
  symlinkSync(TOKEN_FILE, tokenFile(world));
}, async (pieces) => {
  const dashboard = await pieces.dashboard();
  if (!dashboard) return { started: false, exit: pieces.companion.exit };
  return dashboardState(await pieces.page(), pieces.companion);
});

// A pairing whose back end hands over a token with a line break.
cases['issued-bad-token'] = () => withCompanion(null, async (pieces) => {
  const dashboard = await pieces.dashboard();
  if (!dashboard) return { started: false, exit: pieces.companion.exit };
  const page = await pieces.page();
  await dashboardState(page, pieces.companion);
  const pairing = await startPairing(pieces, page, dashboard);
  pieces.backend.script({ method: 'GET', path: '/companion/pair/status', body: { token: 'abc\ndef' } });
  pieces.backend.approve({ pair_id: pairing.pairId });
  const storage = await waitFor('the pairing outcome', () => evaluateWithin(page, `(() => {
    const text = document.getElementById('storage-status').textContent;
    return text.startsWith('Connect your') ? null : text;
  })()`), { timeout: 15000 }).catch(() => null);
  return {
    storage,
    label: await evaluateWithin(page, `document.getElementById('connection-label').textContent`),
    button: await evaluateWithin(page, `document.getElementById('connect-button').textContent`),
    tokenStored: existsSync(tokenFile(pieces.world)),
  };
});

// ---- hostile voice services ---------------------------------------------------

// Debian's voice server, its certificate signed by the build's development CA.
async function startVoiceServer(password) {
  const child = spawn(murmur, ['--password', password, '--ca-dir', caDir], { stdio: ['ignore', 'pipe', 'inherit'] });
  const first = await new Promise((done) => {
    createInterface({ input: child.stdout }).once('line', done);
    child.once('exit', () => done(null));
  });
  if (!first) fail('the voice server did not start');
  return { port: JSON.parse(first).port, stop: () => child.kill('SIGTERM') };
}

// A voice server that completes TLS (with a certificate of the development
// CA) and then says nothing; it notes when a client connects and leaves.
async function startSilentVoiceServer(folder) {
  const [key, cert, ext] = ['silent-key.pem', 'silent-cert.pem', 'silent.ext'].map((name) => join(folder, name));
  writeFileSync(ext, 'subjectAltName=IP:127.0.0.1,DNS:localhost\n');
  execFileSync('openssl', ['req', '-new', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', join(folder, 'silent.csr'), '-subj', '/CN=silent voice server'], { stdio: 'ignore' });
  execFileSync('openssl', ['x509', '-req', '-in', join(folder, 'silent.csr'), '-CA', join(caDir, 'ca.pem'),
    '-CAkey', join(caDir, 'ca-key.pem'), '-set_serial', String(Date.now()), '-days', '1', '-extfile', ext,
    '-out', cert], { stdio: 'ignore' });
  const seen = { connected: null, closed: null };
  const server = createTlsServer({ key: readFileSync(key), cert: readFileSync(cert) }, (socket) => {
    seen.connected ??= Date.now();
    socket.on('data', () => {});
    socket.on('error', () => {});
    socket.on('close', () => { seen.closed ??= Date.now(); });
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  return { port: server.address().port, seen, stop: () => server.close() };
}

// The companion's threads of one name, as the kernel shortens it.
function threadsNamed(pid, name) {
  try {
    return readdirSync(`/proc/${pid}/task`).filter((tid) => {
      try {
        return readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim() === name.slice(0, 15);
      } catch {
        return false; // ended meanwhile
      }
    }).length;
  } catch {
    return 0;
  }
}

const voiceLines = `(() => ({ state: document.getElementById('voice-state')?.textContent,
  detail: document.getElementById('voice-detail')?.textContent,
  button: document.getElementById('voice-connect')?.textContent }))()`;

const voiceCases = {
  // A proximity service that accepts the session and then sends one byte a
  // second of a line that never ends; the user then turns voice off.
  async 'proximity-trickle'() {
    const password = `trickle-${process.pid}`;
    const voice = await startVoiceServer(password);
    try {
      return await withCompanion((world, backend) => {
        writeToken(world, backend.issueToken());
        backend.falloff.setKnobs({ trickleMs: 1000 });
      }, async (pieces) => {
        const falloff = pieces.backend.falloff;
        const pid = pieces.companion.child.pid;
        const page = await pieces.page();
        await waitFor('the proximity service to accept the session', () => falloff.log({ event: 'proof' }).length > 0,
          { timeout: 60000, companion: pieces.companion });
        await sleep(5000);
        const during = {
          pings: falloff.log({ event: 'ping' }).length, threads: threadsNamed(pid, 'tarnwick-falloff'),
          connections: falloff.connections().length,
        };
        await evaluateWithin(page, `document.getElementById('voice-connect').click() ?? true`);
        const off = await waitFor('voice off', async () => (await evaluateWithin(page, voiceLines))?.state === 'Voice is off',
          { timeout: 15000 }).catch(() => false);
        await sleep(3000);
        return { during, off, afterOff: { threads: threadsNamed(pid, 'tarnwick-falloff'), connections: falloff.connections().length } };
      }, { backendOptions: { voicePort: voice.port, voicePassword: password, falloff: { port: 0 } }, sound: true });
    } finally {
      voice.stop();
    }
  },

  // A voice server that completes TLS and then says nothing.
  async 'voice-server-silent'() {
    const folder = privateWorld('tarnwick-silent-voice-');
    const silent = await startSilentVoiceServer(folder.home);
    try {
      return await withCompanion((world, backend) => writeToken(world, backend.issueToken()), async (pieces) => {
        const page = await pieces.page();
        await waitFor('the companion on the silent server', () => silent.seen.connected,
          { timeout: 60000, companion: pieces.companion });
        const connecting = await waitFor('the voice panel to show the connection', async () => {
          const lines = await evaluateWithin(page, voiceLines);
          return lines?.state === 'Voice connecting' ? lines : null;
        }, { timeout: 20000 }).catch(() => null);
        const ended = await waitFor('the connection to end', async () => {
          const lines = await evaluateWithin(page, voiceLines);
          return lines && lines.state !== 'Voice connecting' ? lines : null;
        }, { timeout: 45000 }).catch(() => null);
        const lines = ended ?? await evaluateWithin(page, voiceLines);
        return {
          connecting: connecting?.state, state: lines?.state, detail: lines?.detail,
          endedAfterSeconds: ended ? Math.round((Date.now() - silent.seen.connected) / 100) / 10 : null,
          closedByClient: silent.seen.closed !== null,
        };
      }, { backendOptions: { voicePort: silent.port }, sound: true });
    } finally {
      silent.stop();
      folder.remove();
    }
  },
};
if (voiceWorld) Object.assign(cases, voiceCases);

// ---- what sound behaviour is -------------------------------------------------

const tokenRemoved = (seen) => seen.fatal === null && seen.label === 'Not connected' &&
  seen.labelAfterLoop === 'Not connected' && seen.tokenKept === false && seen.pairedAgain === true;

const sound = {
  nesting: (seen) => seen.started && seen.running && seen.reply?.ok === false && seen.reply?.error === NESTING_ERROR &&
    seen.afterwards === 'answered',
  'window-state-folder': (seen) => seen.started && seen.exit?.code === 0 && seen.keptAside &&
    Array.isArray(seen.newFile) && seen.newFile.includes('main'),
  'main-saved-hidden': (seen) => seen.shown && seen.exit?.code === 0 && seen.retiredKept,
  'token-newline': tokenRemoved,
  'token-nul': tokenRemoved,
  'token-10mb': tokenRemoved,
  'token-bad-utf8': tokenRemoved,
  'token-unreadable': (seen) => seen.fatal === null && seen.label === 'Not connected' &&
    seen.storage.includes('Too many levels of symbolic links'),
  'voice-settings-wrong-types': (seen) => seen.started && seen.firstExit?.code === 0 && seen.fatal === null &&
    JSON.stringify(seen.panel) === JSON.stringify({
      input: '100%', output: '250%', threshold: '3.5%', key: 'alt + F5', mode: 'push_to_talk' }) &&
    JSON.stringify(seen.native) === JSON.stringify({
      inputDevice: null, outputDevice: null, inputVolume: 1, outputVolume: 2.5, mode: 'push_to_talk',
      activationThreshold: 0.035 }) &&
    seen.storedKept,
  'proximity-trickle': (seen) => seen.during.pings >= 2 && seen.during.threads === 1 && seen.during.connections === 1 &&
    seen.off && seen.afterOff.threads === 0 && seen.afterOff.connections === 0,
  'voice-server-silent': (seen) => seen.connecting === 'Voice connecting' && seen.state === 'Voice needs attention' &&
    seen.detail === 'Voice server connection failed: the server did not finish the connection within 30 s' &&
    seen.endedAfterSeconds >= 29 && seen.endedAfterSeconds <= 36 && seen.closedByClient,
  'issued-bad-token': (seen) => seen.storage === `${UNUSABLE_TOKEN}` && seen.label === 'Not connected' &&
    seen.button === 'Connect Steam' && seen.tokenStored === false,
};

let failures = 0;
if (!voiceWorld) step('the voice cases need TARNWICK_VOICE_DEV_CA_DIR, TARNWICK_MURMUR_FOR_TESTS and a private sound server');
for (const name of wanted.length > 0 ? wanted : Object.keys(cases)) {
  if (!cases[name]) {
    console.error(`real-shell bad input: no case ${name}`);
    failures += 1;
    continue;
  }
  try {
    const seen = await cases[name]();
    console.log(JSON.stringify({ case: name, seen }));
    if (!observe && !sound[name](seen)) fail(`${name}: ${JSON.stringify(seen)}`);
    step(`${name}: ${observe ? 'observed' : 'passed'}`);
  } catch (error) {
    failures += 1;
    console.error(`real-shell bad input: ${error instanceof TestFailure ? error.message : error.stack}`);
  }
}
process.exitCode = failures > 0 ? 1 : 0;
