#!/usr/bin/env node
// The whole companion as a user drives it (run inside tests/support/with-x11
// --composite and tests/support/with-pulseaudio), against the stand-in back
// end with its proximity service, Debian's voice server (certificate from the
// build's development CA) and a friend, a voice peer who speaks a tone:
//   tests/support/with-x11 --composite tests/support/with-pulseaudio node --experimental-websocket \
//     tests/browser/real-shell-end-to-end.mjs build/ci/src/tarnwick-companion
// What no other test covers: a layer switched on in the dashboard reaches the
// minimap through the real web context; voice started by itself with a token
// stored before the start; push-to-talk held (XTest key) so that the friend
// hears the companion; the friend's tone on the Speakers sink, louder on the
// side the proximity service's pan says; closing the dashboard ends the
// program with status 0 and leaves no process behind.
// Needs TARNWICK_VOICE_DEV_CA_DIR, TARNWICK_MURMUR_FOR_TESTS and
// TARNWICK_VOICE_PEER (CTest sets them). Screenshots go to the artifacts.
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { apiOriginFrom } from '../../frontend/api-origin.mjs';
import { createBackend } from '../services/backend.mjs';
import { freePort, inspectWindows } from '../support/page-inspector.mjs';
import {
  TestFailure, activateWindow, artifactPath, clickInWindow, closeWindow, fail, findDashboard, findWindow, privateWorld,
  screenshot, sleep, startCompanion, startPlainWindow, stepLogger, tryRun, waitFor,
} from '../support/real-window.mjs';

const program = resolve(process.argv[2] ?? 'build/ci/src/tarnwick-companion');
const origin = new URL(apiOriginFrom(process.env));
const caDir = process.env.TARNWICK_VOICE_DEV_CA_DIR;
const murmur = process.env.TARNWICK_MURMUR_FOR_TESTS;
const voicePeer = process.env.TARNWICK_VOICE_PEER;
const FRIEND = 'VC-friend';
const TOKEN_ENTRY = 'tarnwick.companion.token.v1';
const step = stepLogger('real-shell end to end');
// Generous: a loaded 2-core machine is slow to start web processes and voice.
const LONG = 60000;

// A program that prints JSON lines: its events so far, and a wait for one.
function jsonLines(child) {
  const events = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    try {
      events.push(JSON.parse(line));
    } catch { /* not an event */ }
  });
  return events;
}

async function startVoiceServer(password) {
  const child = spawn(murmur, ['--password', password, '--ca-dir', caDir], { stdio: ['ignore', 'pipe', 'inherit'] });
  const events = jsonLines(child);
  const started = await waitFor('the voice server', () => events[0] ?? (child.exitCode !== null && 'gone'), { timeout: LONG });
  if (started === 'gone') fail('the voice server did not start');
  return { child, port: started.port };
}

// The friend: speaks a 440 Hz tone, records what it hears.
function startFriend(port, password, recordDir) {
  const child = spawn(voicePeer, ['--host', '127.0.0.1', '--port', String(port), '--name', FRIEND, '--password', password,
    '--ca', join(caDir, 'ca.pem'), '--tone', '440', '--level', '0.3', '--loop', '--record', recordDir],
  { stdio: ['pipe', 'pipe', 'inherit'] });
  return { child, events: jsonLines(child) };
}

// Left and right RMS of `seconds` of what the Speakers sink plays.
function speakersLevels(seconds, name) {
  const raw = artifactPath(name);
  tryRun('timeout', String(seconds), 'parec', '-d', 'speakers.monitor', '--format=s16le', '--rate=48000',
    '--channels=2', '--raw', raw);
  const rms = (channel) => {
    // sox prints its statistics on standard error.
    const { stderr } = spawnSync('sox', ['-t', 'raw', '-r', '48000', '-e', 'signed', '-b', '16', '-c', '2', raw, '-n',
      'remix', String(channel), 'stat'], { encoding: 'utf8' });
    const match = /RMS\s+amplitude:\s+([0-9.]+)/.exec(stderr ?? '');
    if (!match) fail(`sox gave no level for channel ${channel} of ${raw}: ${stderr}`);
    return Number(match[1]);
  };
  return { left: rms(1), right: rms(2) };
}

const world = privateWorld('tarnwick-end-to-end-');
const password = `e2e-${process.pid}`;
let backend = null;
let server = null;
let friend = null;
let companion = null;
let dashboardPage = null;
let minimapPage = null;
const game = startPlainWindow('The Isle', { colour: 'rgb:2d/6c/c0' });
try {
  if (!caDir || !murmur || !voicePeer) fail('TARNWICK_VOICE_DEV_CA_DIR, TARNWICK_MURMUR_FOR_TESTS and TARNWICK_VOICE_PEER are needed');
  mkdirSync(artifactPath('.'), { recursive: true });
  server = await startVoiceServer(password);
  backend = createBackend({ voicePort: server.port, voicePassword: password, falloff: { port: 0 } });
  await backend.listen(Number(origin.port), origin.hostname);
  // The player stands still facing south, the friend 0.015 east of it: a
  // steady gain and pan.
  backend.world.player.lapSeconds = 1e9;
  backend.world.voicePeers = [{ alias: FRIEND, orbit: 0.015, lapSeconds: 1e9 }];
  const recordDir = join(world.home, 'friend-heard');
  mkdirSync(recordDir);
  friend = startFriend(server.port, password, recordDir);
  await waitFor('the friend on the voice server', () => friend.events.some((e) => e.event === 'synced'), { timeout: LONG });
  step('voice server, stand-in back end with proximity service and the talking friend up');

  // Linked before the start: the token in the private store's fallback file.
  const token = backend.issueToken();
  const secrets = join(world.data, 'com.tarnwick.companion', 'secrets');
  mkdirSync(secrets, { recursive: true });
  chmodSync(secrets, 0o700);
  writeFileSync(join(secrets, TOKEN_ENTRY), token, { mode: 0o600 });

  const inspectorPort = await freePort();
  companion = startCompanion(program, world, { WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${inspectorPort}` });
  const wait = (what, condition, timeout = LONG) => waitFor(what, condition, { timeout, companion });
  const dashboard = await wait('the dashboard window', findDashboard);
  const pages = await wait('the dashboard and minimap pages', () => inspectWindows(inspectorPort, ['main', 'minimap']));
  dashboardPage = pages.get('main');
  minimapPage = pages.get('minimap');
  step('dashboard and minimap pages found');
  const click = async (selector) => {
    const at = await wait(`${selector} on screen`, () => dashboardPage.centreOf(selector));
    activateWindow(dashboard);
    if (!clickInWindow(dashboard, at.x, at.y)) fail(`clicking ${selector} failed`);
  };

  // 1. A layer switched on in the dashboard reaches the minimap.
  const layerBox = (page) => page.evaluate(`(() => {
    const box = [...document.querySelectorAll('input[type=checkbox]')]
      .find((input) => input.closest('label')?.textContent.trim() === 'Water');
    return box ? box.checked : null;
  })()`);
  const minimapLayers = () => minimapPage.evaluate(`localStorage.getItem('tarnwick-map-layers-v2')`);
  await wait('the map panel\'s layer switches', async () => (await layerBox(dashboardPage)) === false);
  const waterPaths = () => minimapPage.evaluate(`document.querySelectorAll('.leaflet-overlay-pane path').length`);
  const before = await waterPaths();
  await dashboardPage.evaluate(`(() => {
    const box = [...document.querySelectorAll('input[type=checkbox]')]
      .find((input) => input.closest('label')?.textContent.trim() === 'Water');
    box.closest('label').id = 'e2e-water';
  })()`);
  await click('#e2e-water');
  await wait('"Water" ticked on the dashboard', async () => (await layerBox(dashboardPage)) === true, 15000);
  await wait('the minimap drawing the water layer', async () => (await waterPaths()) > before);
  step(`"Water" ticked on the dashboard: the minimap draws ${await waterPaths()} shapes (${before} before); stored ${await minimapLayers()}`);
  activateWindow(await wait('the game window', game.find));
  await wait('the minimap over the game', () => findWindow('Tarnwick Minimap', 100));
  await sleep(1000);
  screenshot(artifactPath('real-shell-end-to-end-minimap.png'));

  // 2. Voice started by itself with the stored token.
  const voiceDetail = () => dashboardPage.evaluate(`document.getElementById('voice-detail')?.textContent ?? ''`);
  await click('.nav-item[data-panel="voice"]');
  await wait('"Voice connected"', async () => /connected/i.test(await dashboardPage.evaluate(
    `document.querySelector('#panel-voice')?.innerText ?? ''`)) && !/not connected/i.test(await voiceDetail()));
  const joined = await waitFor('the companion on the voice server',
    () => friend.events.find((e) => e.event === 'user_joined' && /^VC-[0-9a-f]{6}$/.test(e.name)), { timeout: LONG });
  step(`voice connected by itself; the friend sees ${joined.name} (session ${joined.session})`);
  screenshot(artifactPath('real-shell-end-to-end-voice.png'), dashboard);

  // 3. The friend's tone on Speakers, panned as the proximity service says.
  const lastUpdate = () => backend.falloff.log({ event: 'sent' }).map((e) => e.line)
    .filter((line) => line.startsWith('UPDATE3 ') && line.includes(` ${FRIEND} `)).at(-1);
  const update = await wait('a proximity update for the friend', lastUpdate);
  const [, gain, pan] = new RegExp(`${FRIEND} (\\S+) (\\S+)`).exec(update).map(Number);
  // Facing south with the friend to the east: on the left, 0.015 away.
  if (!(pan < -0.9 && Math.abs(gain - 0.7) < 0.01)) fail(`the proximity service says ${update}`);
  const levels = speakersLevels(3, 'real-shell-end-to-end-speakers.raw');
  step(`Speakers: left RMS ${levels.left.toFixed(4)}, right RMS ${levels.right.toFixed(4)}`);
  if (levels.left < 0.01) fail('the friend\'s tone is not heard on Speakers');
  if (levels.left < 3 * levels.right) fail('the friend\'s tone is not on the left, where the proximity service puts it');
  step(`the friend's tone on Speakers, on the left as the update "${update}" says`);

  // 4. Push-to-talk held: the friend hears the companion.
  const heardFromCompanion = () => friend.events.filter((e) => e.event === 'frames' && e.session === joined.session)
    .reduce((sum, e) => sum + e.count, 0);
  const heardBefore = heardFromCompanion();
  const tone = spawn('paplay', ['-d', 'micfeed', '--raw', '--format=s16le', '--rate=48000', '--channels=2'],
    { stdio: ['pipe', 'ignore', 'inherit'] });
  tone.stdin.on('error', () => {}); // stopped below before it has played everything
  const second = Buffer.alloc(48000 * 4);
  for (let i = 0; i < 48000; i += 1) {
    const value = Math.round(Math.sin((2 * Math.PI * 660 * i) / 48000) * 12000);
    second.writeInt16LE(value, i * 4);
    second.writeInt16LE(value, i * 4 + 2);
  }
  for (let s = 0; s < 6; s += 1) tone.stdin.write(second);
  tone.stdin.end();
  // The microphone hears the tone, but nothing goes out while the key is up.
  await sleep(1500);
  if (heardFromCompanion() !== heardBefore) fail('the friend heard the companion before push-to-talk was held');
  tryRun('xdotool', 'keydown', 'Caps_Lock');
  try {
    await wait('the friend hearing the companion', () => heardFromCompanion() - heardBefore >= 50, 20000);
  } finally {
    tryRun('xdotool', 'keyup', 'Caps_Lock');
  }
  step(`push-to-talk held: the friend heard ${heardFromCompanion() - heardBefore} frames from the companion`);
  tone.kill('SIGTERM');

  // 5. Closing the dashboard ends everything.
  dashboardPage.close();
  dashboardPage = null;
  minimapPage.close();
  minimapPage = null;
  closeWindow(dashboard);
  const outcome = await companion.exitWithin(30000);
  if (!outcome) fail(`the companion did not end after the close request; its processes:\n${companion.processes()}`);
  if (outcome.code !== 0) fail(`the companion ended with ${JSON.stringify(outcome)}`);
  const left = companion.processes();
  if (left) fail(`processes left behind:\n${left}`);
  step('closed: ended with status 0, no process left behind: passed');
} catch (error) {
  console.error(`real-shell end to end: ${error instanceof TestFailure ? error.message : error.stack}`);
  if (companion) console.error(companion.processes());
  process.exitCode = 1;
} finally {
  dashboardPage?.close();
  minimapPage?.close();
  if (companion) await companion.stop();
  game.stop();
  friend?.child.kill('SIGTERM');
  server?.child.kill('SIGTERM');
  await backend?.close();
  world.remove();
}
