#!/usr/bin/env node
// The real companion's Voice panel under X with a private sound server (run
// inside tests/support/with-x11 and tests/support/with-pulseaudio):
//   tests/support/with-x11 tests/support/with-pulseaudio node --experimental-websocket \
//     tests/browser/real-shell-voice.mjs build/ci/src/tarnwick-companion
// The start-up reaches the panel without the fatal screen and binds the stored
// key natively; the device lists show the private daemon's microphone and
// speakers with its defaults chosen; an XTest Shift+Q typed after a click on
// "Set key" is captured, stored and bound through the real
// voice_set_ptt_binding (a new push-to-talk observer thread runs), and a
// keypad key is refused with the native text (no observer runs then). With
// the build's development CA (TARNWICK_VOICE_DEV_CA_DIR) and the voice server
// program (TARNWICK_MURMUR_FOR_TESTS), the stand-in hands out a local Debian
// voice server: after pairing, voice connects by itself ("Voice connected",
// the companion's streams on the private daemon), "Disconnect voice" turns it
// off ("Voice is off", the streams gone), and "Start voice" connects again.
// Controls are found through the positions the page reports over WebKit's
// remote inspector and clicked through the X server.
import { spawn, execFileSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { resolve } from 'node:path';
import { apiOriginFrom } from '../../frontend/api-origin.mjs';
import { createBackend } from '../services/backend.mjs';
import { freePort, inspectWindow } from '../support/page-inspector.mjs';
import {
  TestFailure, artifactPath, clickInWindow, closeWindow, fail, findDashboard, privateWorld, run, screenshot, sleep,
  startCompanion, stepLogger, waitFor,
} from '../support/real-window.mjs';

const program = resolve(process.argv[2] ?? 'build/ci/src/tarnwick-companion');
const origin = new URL(apiOriginFrom(process.env));
// The observer thread "tarnwick-ptt-observer", as the kernel shortens its name.
const OBSERVER_THREAD = 'tarnwick-ptt-observer'.slice(0, 15);
const step = stepLogger('real-shell voice');

// The thread ids of the companion's push-to-talk observers.
function observerThreads(pid) {
  try {
    return readdirSync(`/proc/${pid}/task`)
      .filter((tid) => {
        try {
          return readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim() === OBSERVER_THREAD;
        } catch {
          return false; // the thread ended meanwhile
        }
      });
  } catch {
    return [];
  }
}

// The companion's playback and capture streams on the private daemon.
function ourStreams() {
  const count = (kind) => execFileSync('pactl', ['list', kind], { encoding: 'utf8' })
    .split('\n\n').filter((block) => block.includes('application.name = "Tarnwick Companion"')).length;
  return { playback: count('sink-inputs'), capture: count('source-outputs') };
}

// Debian's voice server, its certificate signed by the build's development
// CA, which the program trusts; none when the build has no such CA.
async function startVoiceServer(password) {
  const program = process.env.TARNWICK_MURMUR_FOR_TESTS;
  const caDir = process.env.TARNWICK_VOICE_DEV_CA_DIR;
  if (!program || !caDir) return null;
  const child = spawn(program, ['--password', password, '--ca-dir', caDir], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  let timer = null;
  const first = await Promise.race([
    new Promise((resolve) => lines.once('line', resolve)),
    new Promise((resolve) => child.once('exit', () => resolve(null))),
    new Promise((resolve) => { timer = setTimeout(() => resolve(null), 60000); }),
  ]);
  clearTimeout(timer);
  if (!first) {
    child.kill('SIGTERM');
    fail('the voice server did not start');
  }
  return { child, port: JSON.parse(first).port };
}

const world = privateWorld('tarnwick-real-voice-');
const voicePassword = `real-voice-${process.pid}`;
const voiceServer = await startVoiceServer(voicePassword);
const backend = createBackend(voiceServer
  ? { voicePort: voiceServer.port, voicePassword, falloff: { port: 0 } }
  : {});
let companion = null;
let page = null;
try {
  await backend.listen(Number(origin.port), origin.hostname);
  const inspectorPort = await freePort();
  companion = startCompanion(program, world, { WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${inspectorPort}` });
  const wait = (what, condition, timeout) => waitFor(what, condition, { timeout, companion });
  const pid = companion.child.pid;

  const dashboard = await wait('the dashboard window', findDashboard, 30000);
  page = await wait('the dashboard page in the inspector', () => inspectWindow(inspectorPort, 'main'), 30000);
  // The start-up has passed the voice panel once the first storage load ended.
  const started = await wait('the dashboard start-up', () => page.evaluate(`(() => {
    const fatal = document.querySelector('.fatal-error pre');
    if (fatal) return { fatal: fatal.textContent };
    return document.getElementById('storage-status')?.textContent ? { fatal: null } : null;
  })()`), 30000);
  if (started.fatal !== null) fail(`the fatal start-up screen: ${started.fatal}`);
  step('dashboard started without the fatal screen');

  // Every text the detail line gets, also those the next status poll replaces.
  // Read from the records, not from the line when the observer is called: the
  // web engine hands over answers that arrive together in one go, so a status
  // answer can replace the line before the observer runs.
  await page.evaluate(`(() => {
    const detail = document.getElementById('voice-detail');
    window.voiceDetails = [];
    new MutationObserver((records) => {
      for (const record of records) {
        if (record.type === 'characterData') window.voiceDetails.push(record.target.data);
        for (const node of record.addedNodes) window.voiceDetails.push(node.textContent);
      }
    }).observe(detail, { childList: true, characterData: true, subtree: true });
  })()`);
  const details = () => page.evaluate('window.voiceDetails');
  const field = () => page.evaluate(`document.getElementById('voice-ptt-key').value`);
  const click = async (selector) => {
    const at = await wait(`${selector} on screen`, () => page.centreOf(selector));
    if (!clickInWindow(dashboard, at.x, at.y)) fail(`clicking ${selector} failed`);
  };

  const [capsLockObserver] = await wait('the observer of the start-up binding', () => observerThreads(pid)[0] && observerThreads(pid));
  step(`start-up binding "CapsLock" observed by thread ${capsLockObserver}`);

  await click('.nav-item[data-panel="voice"]');
  await wait('the Voice panel', () => page.evaluate(`document.getElementById('panel-voice').classList.contains('active')`));
  // The private daemon's devices, as the panel lists them.
  const lists = `(() => {
    const options = (id) => [...document.getElementById(id).options]
      .map((option) => (option.selected ? '*' : '') + option.textContent);
    return JSON.stringify([options('voice-input'), options('voice-output')]);
  })()`;
  const expectedLists = JSON.stringify([['*TestMic (Default)'], ['*Speakers (Default)', 'micfeed']]);
  await wait('the private daemon\'s devices in the lists', async () => (await page.evaluate(lists)) === expectedLists, 10000)
    .catch(async (error) => fail(`${error.message}; lists ${await page.evaluate(lists)}`));
  screenshot(artifactPath('real-shell-voice-devices.png'), dashboard);
  step('the device lists show TestMic, Speakers and micfeed, the defaults chosen');

  if (voiceServer) {
    const stateLine = () => page.evaluate(`document.getElementById('voice-state').textContent`);
    const button = () => page.evaluate(`document.getElementById('voice-connect').textContent`);
    const voiceIs = async (state, streams) => {
      await wait(`"${state}"`, async () => (await stateLine()) === state, 30000)
        .catch(async (error) => fail(`${error.message}; the panel shows ${await stateLine()}; details ${JSON.stringify(await details())}`));
      await wait(`${streams} playback and ${streams} capture streams of ours`, () => {
        const now = ourStreams();
        return now.playback === streams && now.capture === streams;
      }, 10000).catch((error) => fail(`${error.message}; ${JSON.stringify(ourStreams())}`));
    };

    await click('#connect-button');
    const url = await wait('the verification URL at the recorder', () => world.opened()[0], 30000);
    backend.approve({ code: new URL(url).searchParams.get('code') });
    await voiceIs('Voice connected', 1);
    if ((await button()) !== 'Disconnect voice') fail(`the voice button reads ${await button()}`);
    screenshot(artifactPath('real-shell-voice-connected.png'), dashboard);
    step('paired: voice connected by itself to the local voice server, our streams on the daemon');

    await click('#voice-connect');
    await voiceIs('Voice is off', 0);
    step('"Disconnect voice": "Voice is off", our streams gone');
    await wait('"Start voice" on the button', async () => (await button()) === 'Start voice');
    await click('#voice-connect');
    await voiceIs('Voice connected', 1);
    step('"Start voice": "Voice connected" again');
    await click('#voice-connect');
    await voiceIs('Voice is off', 0);
    step('"Disconnect voice": "Voice is off" again');
  } else {
    step('no development voice CA in this build: the voice connection steps are left out');
  }

  await click('#voice-ptt-capture');
  await wait('the capture', async () => (await field()) === 'Press your key…');
  run('xdotool', 'key', 'shift+q');
  await wait('"shift + Q" in the key field', async () => (await field()) === 'shift + Q');
  await wait('the confirmation', async () => (await details()).includes('Push to talk is now shift + Q.'));
  const stored = JSON.parse(await page.evaluate(`localStorage.getItem('tarnwick.voice.settings.v1')`));
  if (stored.pttKey !== 'shift+KeyQ') fail(`stored key ${stored.pttKey}, expected shift+KeyQ`);
  const [shiftQObserver] = await wait('a new observer for shift+KeyQ', () => {
    const threads = observerThreads(pid);
    return threads.length === 1 && threads[0] !== capsLockObserver && threads;
  }, 5000);
  await sleep(500);
  const refusedQ = (await details()).filter((text) => text.startsWith('Push-to-talk key unavailable'));
  if (refusedQ.length > 0) fail(`the native side refused shift+KeyQ: ${refusedQ.join('; ')}`);
  screenshot(artifactPath('real-shell-voice-shift-q.png'), dashboard);
  step(`XTest Shift+Q captured, stored and bound (observer thread ${shiftQObserver})`);

  await click('#voice-ptt-capture');
  await wait('the second capture', async () => (await field()) === 'Press your key…');
  // The keypad's 1 key as it is with Num Lock off (KP_1 would have xdotool
  // press Num Lock first, which the capture would take instead).
  run('xdotool', 'key', 'KP_End');
  const refusal = 'Push-to-talk key unavailable: Unsupported push-to-talk key: Numpad1';
  await wait('the native refusal', async () => (await details()).includes(refusal), 5000)
    .catch(async (error) => fail(`${error.message}; field ${await field()}; details ${JSON.stringify(await details())}`));
  if ((await field()) !== 'Numpad1') fail(`the key field shows ${await field()}`);
  const kept = JSON.parse(await page.evaluate(`localStorage.getItem('tarnwick.voice.settings.v1')`));
  if (kept.pttKey !== 'Numpad1') fail(`stored key ${kept.pttKey}, expected Numpad1 to stay stored`);
  await wait('no observer after the refusal', () => observerThreads(pid).length === 0, 5000);
  screenshot(artifactPath('real-shell-voice-refused.png'), dashboard);
  step('keypad key refused with the native text; it stays stored and no binding is active');

  closeWindow(dashboard);
  const outcome = await companion.exitWithin(15000);
  if (!outcome) fail(`the companion did not end after the close request; its processes:\n${companion.processes()}`);
  if (outcome.code !== 0) fail(`the companion ended with ${JSON.stringify(outcome)}`);
  step('ended with status 0 after the close request: passed');
} catch (error) {
  console.error(`real-shell voice: ${error instanceof TestFailure ? error.message : error.stack}`);
  process.exitCode = 1;
} finally {
  page?.close();
  if (companion) await companion.stop();
  await backend.close();
  voiceServer?.child.kill('SIGTERM');
  world.remove();
}

