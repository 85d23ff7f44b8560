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
// keypad key is refused with the native text (no observer runs then).
// Controls are found through the positions the page reports over WebKit's
// remote inspector and clicked through the X server.
import { readFileSync, readdirSync } from 'node:fs';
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

const world = privateWorld('tarnwick-real-voice-');
const backend = createBackend();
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
  await page.evaluate(`(() => {
    const detail = document.getElementById('voice-detail');
    window.voiceDetails = [];
    new MutationObserver(() => window.voiceDetails.push(detail.textContent))
      .observe(detail, { childList: true, characterData: true, subtree: true });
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
  world.remove();
}

