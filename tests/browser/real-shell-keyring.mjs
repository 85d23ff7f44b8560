#!/usr/bin/env node
// The real companion under X (run inside tests/support/with-x11, whose private
// session bus serves here) with a keyring daemon of its own in a private home,
// started and stopped by the test, its prompts shown on the test's display:
//   tests/support/with-x11 tests/support/with-pulseaudio --dead node --experimental-websocket \
//     tests/browser/real-shell-keyring.mjs build/ci/src/tarnwick-companion
// 1. No keyring yet: storing the approved link asks to make one; the user
//    cancels. The link is kept in the private file (one log line says why) and
//    the dashboard is linked.
// 2. The keyring exists and is unlocked at the next start: the token is read
//    from the file, moves into the keyring, and the file goes.
// 3. The keyring is locked at start: the read asks to unlock it; with the
//    password typed the stored login is used.
// 4. Locked again, the prompt cancelled: the top bar says why, the account
//    shows not linked and "Connect Steam" starts no second link.
// 5. Unlocked again: the login kept in the keyring is still the one used.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { apiOriginFrom } from '../../frontend/api-origin.mjs';
import { createBackend } from '../services/backend.mjs';
import { freePort, inspectWindow } from '../support/page-inspector.mjs';
import {
  TestFailure, activateWindow, artifactPath, clickInWindow, clickUntil, closeWindow, dashboardPoints, fail, findDashboard,
  privateWorld, run, screenshot, sleep, startCompanion, stepLogger, tryRun, waitFor,
} from '../support/real-window.mjs';

const program = resolve(process.argv[2] ?? 'build/ci/src/tarnwick-companion');
const origin = new URL(apiOriginFrom(process.env));
const TOKEN_FILE_NAME = 'tarnwick.companion.token.v1';
const KEYRING_PASSWORD = 'newcomer-keyring';
const step = stepLogger('real-shell keyring');

if (!process.env.DBUS_SESSION_BUS_ADDRESS || !process.env.DISPLAY) {
  console.error('real-shell keyring: run inside tests/support/with-x11, which gives a private display and bus');
  process.exit(2);
}

// The keyring's own home; whatever the private bus starts on demand (the
// keyring's prompter) lives there too, never in the real home.
const keyringHome = mkdtempSync(join(tmpdir(), 'tarnwick-keyring-home-'));
const keyringEnv = {
  HOME: keyringHome,
  XDG_DATA_HOME: join(keyringHome, 'data'),
  XDG_CONFIG_HOME: join(keyringHome, 'config'),
  XDG_CACHE_HOME: join(keyringHome, 'cache'),
  XDG_RUNTIME_DIR: join(keyringHome, 'run'),
};
mkdirSync(keyringEnv.XDG_RUNTIME_DIR, { mode: 0o700 });
run('dbus-update-activation-environment', ...Object.entries(keyringEnv).map(([name, value]) => `${name}=${value}`));

const secretsOwned = () => (tryRun('dbus-send', '--session', '--print-reply', '--dest=org.freedesktop.DBus',
  '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets') ?? '')
  .includes('boolean true');

// gnome-keyring with the login keyring unlocked by the password (made with it
// when there is none yet), or left as it is: locked, or missing.
let keyring = null;
async function startKeyring({ unlock }) {
  const child = spawn('gnome-keyring-daemon', ['--foreground', '--components=secrets', ...(unlock ? ['--unlock'] : [])],
    { env: { ...process.env, ...keyringEnv }, stdio: [unlock ? 'pipe' : 'ignore', 'ignore', 'ignore'] });
  if (unlock) child.stdin.end(KEYRING_PASSWORD);
  const exited = new Promise((done) => child.on('exit', done));
  keyring = { child, exited };
  await waitFor('the keyring on the bus', secretsOwned, { timeout: 15000 });
}
async function stopKeyring() {
  if (!keyring) return;
  keyring.child.kill('SIGTERM');
  await keyring.exited;
  keyring = null;
  await waitFor('the keyring gone from the bus', () => !secretsOwned(), { timeout: 15000 });
}

// The keyring's prompt window on the display (the prompter names no program).
const promptWindow = () => tryRun('xdotool', 'search', '--onlyvisible', '--class', 'gcr-prompter')?.split('\n')[0] || null;
async function answerPrompt(keys, shot) {
  const id = await waitFor('the keyring\'s prompt', promptWindow, { timeout: 30000, companion });
  activateWindow({ id });
  await sleep(500);
  screenshot(artifactPath(`real-shell-keyring-${shot}.png`));
  // Typed through XTest into the prompt, which has the focus: GTK ignores
  // keys sent to a window by other programs.
  if (keys.text) run('xdotool', 'type', '--delay', '30', keys.text);
  run('xdotool', 'key', keys.key);
  await waitFor('the prompt answered', () => !promptWindow(), { timeout: 15000 });
}

const world = privateWorld('tarnwick-real-keyring-');
const backend = createBackend();
let companion = null;
let page = null;

async function start() {
  const inspectorPort = await freePort();
  companion = startCompanion(program, world, {
    DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS,
    WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${inspectorPort}`,
  }, { captureOutput: true });
  const dashboard = await waitFor('the dashboard window', findDashboard, { timeout: 30000, companion });
  page = await waitFor('the dashboard page in the inspector', () => inspectWindow(inspectorPort, 'main'),
    { timeout: 30000, companion });
  return dashboard;
}

// The next start of the companion, with the keyring daemon started anew
// (unlocked, or locked as after a new login) and the back end's record
// cleared, so each step sees only its own requests.
async function restartWith({ unlock }) {
  await stopKeyring();
  await startKeyring({ unlock });
  backend.clearRequests();
  return start();
}

async function stop(dashboard) {
  page?.close();
  page = null;
  closeWindow(dashboard);
  const ended = await companion.exitWithin(15000);
  if (!ended || ended.code !== 0) fail(`the companion did not end with status 0: ${JSON.stringify(ended)}`);
  companion = null;
}

const storageLoadsWith = (token) => () => backend.requests({ path: '/companion/storage' })
  .some((r) => r.authorization === `Bearer ${token}`);
const tokenFile = () => world.findData(TOKEN_FILE_NAME);
const topBar = () => page.evaluate(`(() => ({
  label: document.getElementById('connection-label').textContent,
  button: document.getElementById('connect-button').textContent,
  note: document.getElementById('pairing-note').hidden ? '' : document.getElementById('pairing-note').textContent,
}))()`);

try {
  await backend.listen(Number(origin.port), origin.hostname);

  // 1. No keyring yet: the user cancels making one.
  await startKeyring({ unlock: false });
  let dashboard = await start();
  await clickUntil(dashboard, dashboardPoints.connectButton(dashboard),
    () => backend.requests({ method: 'POST', path: '/companion/pair' }).length > 0,
    { what: 'the pairing request', companion });
  const url = await waitFor('the verification URL at the recorder', () => world.opened()[0], { timeout: 30000, companion });
  backend.approve({ code: new URL(url).searchParams.get('code') });
  const [pairing] = backend.pairings();
  await answerPrompt({ key: 'Escape' }, 'new-keyring-prompt');
  step('approved; the keyring asked to make a keyring and the user cancelled');
  await waitFor('the storage load with the new token', storageLoadsWith(pairing.token), { timeout: 30000, companion });
  if (!tokenFile()) fail('no token file in the app data folder');
  if ((statSync(tokenFile()).mode & 0o777) !== 0o600) fail('the token file is not 0600');
  const lines = companion.output().split('\n').filter((line) => line.includes('private file'));
  if (lines.length !== 1) fail(`expected one log line about the private file, got:\n${lines.join('\n')}`);
  if (companion.output().includes(pairing.token)) fail('the token is in the log');
  step(`linked; the token is in the 0600 file; the log says: ${lines[0]}`);
  await stop(dashboard);

  // 2. The keyring exists now: the token moves into it and the file goes.
  dashboard = await restartWith({ unlock: true });
  await waitFor('the storage load with the stored token', storageLoadsWith(pairing.token), { timeout: 30000, companion });
  await waitFor('the token file gone', () => !tokenFile(), { timeout: 15000, companion });
  step('next start, keyring unlocked: the token was read, moved into the keyring and the file removed');
  await stop(dashboard);

  // 3. Locked at start: the read asks to unlock it; the user types the password.
  dashboard = await restartWith({ unlock: false });
  await answerPrompt({ text: KEYRING_PASSWORD, key: 'Return' }, 'unlock-prompt');
  await waitFor('the storage load with the token from the unlocked keyring', storageLoadsWith(pairing.token),
    { timeout: 30000, companion });
  if (tokenFile()) fail('a token file appeared');
  step('keyring locked at start: its prompt asked for the password, and the stored login was used');
  await stop(dashboard);

  // 4. Locked at start, the prompt cancelled: not "never linked".
  dashboard = await restartWith({ unlock: false });
  await answerPrompt({ key: 'Escape' }, 'unlock-prompt-cancelled');
  const shown = await waitFor('the reason in the top bar', async () => {
    const bar = await topBar();
    return bar.note.includes('locked') ? bar : null;
  }, { timeout: 15000, companion });
  if (shown.label !== 'Not connected' || shown.button !== 'Connect Steam') fail(`top bar ${JSON.stringify(shown)}`);
  screenshot(artifactPath('real-shell-keyring-locked-dashboard.png'), dashboard);
  activateWindow(dashboard);
  const button = await page.centreOf('#connect-button');
  clickInWindow(dashboard, button.x, button.y);
  await sleep(1500);
  if (backend.requests({ method: 'POST', path: '/companion/pair' }).length > 0) fail('"Connect Steam" started a second link');
  if (promptWindow()) fail('the keyring prompted again within the same run');
  step(`prompt cancelled: the top bar reads "${shown.note}"; no second link`);
  await stop(dashboard);

  // 5. The login stayed in the keyring.
  dashboard = await restartWith({ unlock: true });
  await waitFor('the storage load with the kept token', storageLoadsWith(pairing.token), { timeout: 30000, companion });
  step('unlocked again: the kept login is used: passed');
  await stop(dashboard);
} catch (error) {
  console.error(`real-shell keyring: ${error instanceof TestFailure ? error.message : error.stack}`);
  if (companion) console.error(companion.processes());
  process.exitCode = 1;
} finally {
  page?.close();
  if (companion) await companion.stop();
  await stopKeyring().catch(() => {});
  await backend.close();
  world.remove();
  rmSync(keyringHome, { recursive: true, force: true });
}
