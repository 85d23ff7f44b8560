#!/usr/bin/env node
// How the real companion under X (run inside tests/support/with-x11, no
// compositing manager) spares painting: a window covered whole by another
// program's window stops painting its page, while the page keeps running at
// its own pace, and shows it again unchanged once uncovered, or with the
// arrow's new heading when the player turned meanwhile; a friend's ring asks
// the engine for 20 frames a second.
//   tests/support/with-x11 node --experimental-websocket tests/browser/real-shell-painting.mjs \
//       build/ci/src/tarnwick-companion
// The dashboard's page is read through WebKit's remote inspector: the engine
// counts a page it does not paint as hidden.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { apiOriginFrom } from '../../frontend/api-origin.mjs';
import { createBackend } from '../services/backend.mjs';
import { pairFromDashboard } from '../support/pairing.mjs';
import { freePort, inspectWindow } from '../support/page-inspector.mjs';
import {
  TestFailure, activateWindow, fail, findDashboard, privateWorld, screenshot, sleep, startCompanion,
  startPlainWindow, stepLogger, tryRun, waitFor,
} from '../support/real-window.mjs';

const program = resolve(process.argv[2] ?? 'build/ci/src/tarnwick-companion');
const origin = new URL(apiOriginFrom(process.env));
const step = stepLogger('real-shell painting');
// Nothing on the dashboard moves by itself: a player standing still, no friends.
const STILL_PLAYER = { active: true, x: 0.46, y: 0.52, heading: 30 };
const NO_FRIENDS = { count: 0, limit: 5, visible: true, incoming: [], friends: [] };
const ONE_FRIEND = {
  count: 1, limit: 5, visible: true, incoming: [],
  friends: [{ ref: 'friend-1', name: 'Quillback', status: 'visible', marker: { x: 0.48, y: 0.5 } }],
};
// Two pages poll the player every 500 ms. A page whose timers were throttled
// while hidden would ask at most once a second.
const WATCH_MS = 4000;
const FEWEST_STATE_REQUESTS = 11;

const world = privateWorld('tarnwick-painting-');
const shots = mkdtempSync(join(tmpdir(), 'tarnwick-painting-shots-'));
const backend = createBackend();
let companion = null;
let cover = null;
let page = null;
try {
  await backend.listen(Number(origin.port), origin.hostname);
  const inspectorPort = await freePort();
  companion = startCompanion(program, world, { WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${inspectorPort}` });
  const wait = (what, condition, timeout = 30000) => waitFor(what, condition, { timeout, companion });
  const dashboard = await wait('the dashboard window', findDashboard);
  await pairFromDashboard({ backend, dashboard, world, wait, companion, step });
  backend.script({ method: 'GET', path: '/companion/state', body: STILL_PLAYER });
  backend.script({ method: 'GET', path: '/companion/friends', body: NO_FRIENDS });
  page = await wait('the dashboard page in the inspector', () => inspectWindow(inspectorPort, 'main'));
  const visibility = () => page.evaluate('document.visibilityState');
  await wait('the live player on the dashboard', () => page.evaluate(
    "document.getElementById('map-status').textContent === 'Live player'"));
  // Pairing's first friends answer may still show the stand-in's friends until the next friends poll.
  await wait('no friend on the dashboard map', () => page.evaluate(
    "document.querySelectorAll('.friend-marker-wrap').length === 0"));
  await sleep(1500); // the last answers painted
  if (await visibility() !== 'visible') fail(`the dashboard in front reads ${await visibility()}`);
  const before = screenshot(join(shots, 'before.png'), dashboard);
  // Another program's window over the whole screen: the dashboard is no longer painted.
  const coverDashboard = async () => {
    cover = startPlainWindow('Another program');
    activateWindow(await wait('the covering window', cover.find));
    await wait('the covered dashboard to stop painting', async () => (await visibility()) === 'hidden', 15000);
  };
  const uncoverDashboard = async () => {
    cover.stop();
    cover = null;
    activateWindow(dashboard);
    await wait('the uncovered dashboard to paint again', async () => (await visibility()) === 'visible', 15000);
  };
  // `compare` writes the count of differing pixels to standard error.
  const differ = (a, b) => Number(tryRun('sh', '-c', `compare -metric AE -fuzz 3% '${a}' '${b}' null: 2>&1; true`));

  await coverDashboard();
  step('covered: the page is hidden');
  backend.clearRequests();
  await sleep(WATCH_MS);
  const polled = backend.requests({ method: 'GET', path: '/companion/state' }).length;
  if (polled < FEWEST_STATE_REQUESTS) {
    fail(`${polled} state requests in ${WATCH_MS} ms while covered: the pages' loops slowed down`);
  }
  step(`covered: ${polled} state requests in ${WATCH_MS} ms`);

  // Uncovered: the page shows again, as it was.
  await uncoverDashboard();
  await sleep(1500);
  const after = screenshot(join(shots, 'after.png'), dashboard);
  const differing = differ(before, after);
  if (!Number.isFinite(differing) || differing > 200) {
    fail(`the uncovered dashboard differs from before in ${differing} pixels (${before}, ${after})`);
  }
  step(`uncovered: painted again, ${differing} pixels differ`);

  // The player turns while the dashboard is covered: the turn ends unseen,
  // and once uncovered the dashboard shows the new heading at once.
  await coverDashboard();
  backend.unscript();
  backend.script({ method: 'GET', path: '/companion/state', body: { ...STILL_PLAYER, heading: 210 } });
  backend.script({ method: 'GET', path: '/companion/friends', body: NO_FRIENDS });
  await wait('the arrow turned while covered', () => page.evaluate(
    "document.querySelector('.player-arrow')?.style.transform === 'rotate(210deg)'"), 15000);
  await uncoverDashboard();
  await sleep(500);
  const turned = screenshot(join(shots, 'turned.png'), dashboard);
  await sleep(1500);
  const later = screenshot(join(shots, 'turned-later.png'), dashboard);
  const turnSeen = differ(after, turned);
  if (!(turnSeen > 20)) fail(`the dashboard shown again still draws the old heading (${turnSeen} pixels differ; ${after}, ${turned})`);
  const settled = differ(turned, later);
  if (!(settled <= 200)) fail(`the arrow went on turning after the dashboard showed again (${settled} pixels; ${turned}, ${later})`);
  step(`turned while covered: the new heading shown at once (${turnSeen} pixels changed, ${settled} after)`);

  // A friend comes into view: the ring's frames are asked for at 20 a second.
  backend.unscript();
  backend.script({ method: 'GET', path: '/companion/state', body: STILL_PLAYER });
  backend.script({ method: 'GET', path: '/companion/friends', body: ONE_FRIEND });
  const rates = await wait('a friend\'s ring to pulse', () => page.evaluate(`(() => {
    const ring = document.querySelector('.friend-marker-pulse.pulsing');
    return ring ? ring.getAnimations().map((a) => a.frameRate ?? 'none') : null;
  })()`), 15000);
  if (JSON.stringify(rates) !== '[20]') fail(`the ring's animations run at ${JSON.stringify(rates)} frames a second`);
  step('the ring pulses at 20 frames a second: passed');
} catch (error) {
  console.error(`real-shell painting: ${error instanceof TestFailure ? error.message : error.stack}`);
  process.exitCode = 1;
} finally {
  page?.close();
  cover?.stop();
  if (companion) await companion.stop();
  await backend.close();
  world.remove();
  if (!process.exitCode) rmSync(shots, { recursive: true, force: true });
}
