#!/usr/bin/env node
// The real companion under X with a compositing manager (run inside
// tests/support/with-x11 --composite) and the stand-in back end on the
// compiled-in origin's port:
//   tests/support/with-x11 --composite node tests/browser/real-shell-prime.mjs build/ci/src/tarnwick-companion
// After pairing, ticking the Prime overlay switch and bringing a window titled
// "The Isle" to the front maps the see-through Prime overlay with live
// progress; unticking keeps it away; a restart hands the stored choice to the
// native side again; "Generate code" shows a code fetched through the real
// HTTP bridge. Sound goes nowhere: PULSE_SERVER points at a dead socket.
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { apiOriginFrom } from '../../frontend/api-origin.mjs';
import { createBackend } from '../services/backend.mjs';
import {
  SIDEBAR, TestFailure, activateWindow, clickInWindow, clickUntil, closeWindow, dashboardPoints, fail, findDashboard,
  findWindow, privateWorld, screenPixels, screenshot, sleep, startCompanion, startPlainWindow, stepLogger, waitFor,
  windowGeometry,
} from '../support/real-window.mjs';

const program = resolve(process.argv[2] ?? 'build/ci/src/tarnwick-companion');
const origin = new URL(apiOriginFrom(process.env));
const artifacts = process.env.TARNWICK_BROWSER_ARTIFACTS ?? resolve('build', 'browser-artifacts');
const OVERLAY_TITLE = 'Tarnwick Prime Progress';
// The game's stand-in fills the screen in one colour, so whatever the overlay
// does not cover shows it.
const GAME_COLOUR = [45, 108, 192];
// Inside the dashboard window: the Prime panel's overlay switch is a label row
// 39 px high across the content area, 166 px from the top; the teleport code
// card's "Generate code" button and its code (1120 px wide window).
const OVERLAY_SWITCH = { x: 400, y: 185 };
const GENERATE_CODE = { x: 652, y: 435 };
const CODE_AREA = { x: 527, y: 335, width: 251, height: 30 };
// Where the overlay stands: 120 px in from the right edge of the 1920 px
// screen, 90 px down; 340 x 450.
const OVERLAY_PLACE = { x: 1460, y: 90, width: 340, height: 450 };
const step = stepLogger('real-shell prime');

const near = (a, b, tolerance = 12) => a.every((value, i) => Math.abs(value - b[i]) <= tolerance);
// The green of a complete item's mark; open items' marks are dull red.
const isMarkGreen = ([r, g, b]) => g > 150 && g - r > 60 && g - b > 25;
const isCodeGold = ([r, g, b]) => r > 200 && g > 160 && b < 150;

function countPixels(pixels, area, test) {
  let count = 0;
  for (let y = 0; y < area.height; y += 1) {
    for (let x = 0; x < area.width; x += 1) if (test(pixels(x, y))) count += 1;
  }
  return count;
}

const world = privateWorld('tarnwick-real-prime-');
const backend = createBackend();
const game = startPlainWindow('The Isle', { colour: `rgb:${GAME_COLOUR.map((c) => c.toString(16).padStart(2, '0')).join('/')}` });
let companion = null;
const wait = (what, condition, timeout = 15000) => waitFor(what, condition, { timeout, companion });
const overlayShown = () => findWindow(OVERLAY_TITLE, 100);

function start() {
  companion = startCompanion(program, world);
  return wait('the dashboard window', findDashboard, 30000);
}

// Clicks in the dashboard once it is in front, so no other window takes the click.
async function clickDashboard(dashboard, point) {
  activateWindow(dashboard);
  clickInWindow(dashboard, point.x, point.y);
  await sleep(300);
}

// The overlay switch's check box (left of the label the clicks land on) is
// filled gold while ticked. Waiting for it shows that the page has taken the
// click, which a busy machine can delay past the steps that follow.
const SWITCH_BOX = { x: 214, y: 152, width: 30, height: 28 };
async function setOverlaySwitch(dashboard, ticked) {
  await clickDashboard(dashboard, OVERLAY_SWITCH);
  await wait(`the overlay switch ${ticked ? 'ticked' : 'unticked'}`, () => {
    const window = windowGeometry(dashboard.id);  // where the window stands now
    if (!window) return false;
    const area = { ...SWITCH_BOX, x: window.x + SWITCH_BOX.x, y: window.y + SWITCH_BOX.y };
    return (countPixels(screenPixels(area), SWITCH_BOX, isCodeGold) > 40) === ticked;
  });
}

async function bringGameToFront() {
  const window = await wait('the game window', game.find);
  if (!activateWindow(window)) fail('the game window could not be brought to the front');
}

try {
  mkdirSync(artifacts, { recursive: true });
  await backend.listen(Number(origin.port), origin.hostname);
  await wait('the game window', game.find, 10000);
  let dashboard = await start();
  step('dashboard window mapped');

  const pairingStarted = () => backend.requests({ method: 'POST', path: '/companion/pair' }).length > 0;
  await clickUntil(dashboard, dashboardPoints.connectButton(dashboard), pairingStarted,
    { what: 'the pairing request', companion });
  const url = await wait('the verification URL at the recorder', () => world.opened()[0], 30000);
  backend.approve({ code: new URL(url).searchParams.get('code') });
  const [pairing] = backend.pairings();
  await wait('a Prime poll with the new token', () => backend.requests({ path: '/companion/prime' })
    .some((r) => r.authorization === `Bearer ${pairing.token}`), 30000);
  step('paired; the Prime polls carry the token');

  await clickDashboard(dashboard, dashboardPoints.sidebarItem(SIDEBAR.prime));
  await setOverlaySwitch(dashboard, true);
  if (overlayShown()) fail('the overlay is on screen while the dashboard is in front');
  await bringGameToFront();
  const overlay = await wait('the Prime overlay on screen', overlayShown);
  const place = { x: overlay.x, y: overlay.y, width: overlay.width, height: overlay.height };
  if (JSON.stringify(place) !== JSON.stringify(OVERLAY_PLACE)) {
    fail(`the overlay stands at ${JSON.stringify(place)}, expected ${JSON.stringify(OVERLAY_PLACE)}`);
  }
  step('switch ticked, game in front: the overlay is on screen at its place');

  // Live progress: the four complete conditions of the stand-in's player show
  // green marks, which the waiting view has none of.
  const greenMarks = await wait('green marks of complete conditions', () => {
    const pixels = screenPixels(OVERLAY_PLACE);
    const count = countPixels(pixels, OVERLAY_PLACE, isMarkGreen);
    return count > 20 ? { pixels, count } : null;
  });
  screenshot(join(artifacts, 'real-shell-prime-overlay.png'));
  const { pixels } = greenMarks;
  const corners = [[0, 0], [OVERLAY_PLACE.width - 1, 0], [0, OVERLAY_PLACE.height - 1],
    [OVERLAY_PLACE.width - 1, OVERLAY_PLACE.height - 1]];
  for (const [x, y] of corners) {
    if (!near(pixels(x, y), GAME_COLOUR)) fail(`the overlay's corner (${x}, ${y}) shows ${pixels(x, y)}, not the game behind it`);
  }
  // Inside, the game shows through the dark veil: darker, and still blue.
  const inside = pixels(170, 420);
  const brightness = (c) => c[0] + c[1] + c[2];
  if (!(brightness(inside) < brightness(GAME_COLOUR) * 0.75 && inside[2] > inside[0])) {
    fail(`inside the overlay (170, 420) shows ${inside}: not the game through a dark veil`);
  }
  step(`live progress (${greenMarks.count} green mark pixels), corners see-through, game seen through the veil`);

  await setOverlaySwitch(dashboard, false);
  await wait('the overlay to leave the screen', () => !overlayShown());
  await bringGameToFront();
  await wait('the minimap over the game', () => findWindow('Tarnwick Minimap', 100));
  await sleep(1500);
  if (overlayShown()) fail('the overlay came back with its switch off');
  step('switch unticked: the overlay stays away while the game is in front');

  await setOverlaySwitch(dashboard, true);
  // Closed at once: the companion's end lets the web engine write the choice
  // to web storage first, and the process-group stop below finds nothing left.
  closeWindow(dashboard);
  const ended = await companion.exitWithin(15000);
  if (!ended || ended.code !== 0) fail(`the companion did not end with status 0: ${JSON.stringify(ended)}`);
  const left = companion.processes();
  if (left) fail(`processes left behind by the companion:\n${left}`);
  await companion.stop();
  step('switch ticked again, companion closed');

  dashboard = await start();
  await sleep(1000);
  await bringGameToFront();
  await wait('the overlay after the restart', overlayShown, 30000);
  step('restarted: the stored choice reached the native side, the overlay is on screen with the game');

  const codeRequests = () => backend.requests({ method: 'POST', path: '/companion/action' });
  // The page has started: it sent the stored choice.
  await clickDashboard(dashboard, dashboardPoints.sidebarItem(SIDEBAR.commands));
  await clickDashboard(dashboard, GENERATE_CODE);
  await wait('the code request', () => codeRequests().length > 0);
  const screenArea = { ...CODE_AREA, x: dashboard.x + CODE_AREA.x, y: dashboard.y + CODE_AREA.y };
  await wait('a gold teleport code', () => countPixels(screenPixels(screenArea), CODE_AREA, isCodeGold) > 40);
  screenshot(join(artifacts, 'real-shell-commands-code.png'), dashboard);
  if (codeRequests().length !== 1) fail(`${codeRequests().length} code requests, expected 1`);
  if (codeRequests()[0].body !== '{"action":"code"}') fail(`code request body ${codeRequests()[0].body}`);
  step('"Generate code" shows a code in gold: passed');
} catch (error) {
  console.error(`real-shell prime: ${error instanceof TestFailure ? error.message : error.stack}`);
  if (companion) console.error(companion.processes());
  process.exitCode = 1;
} finally {
  if (companion) await companion.stop();
  game.stop();
  await backend.close();
  world.remove();
}
