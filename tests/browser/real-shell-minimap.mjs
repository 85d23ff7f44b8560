#!/usr/bin/env node
// The real companion under X with a compositing manager (run inside
// tests/support/with-x11 --composite): the minimap's first show over a
// stand-in game window is see-through around its circle from the first
// frames on, as every later show is.
//   tests/support/with-x11 --composite tests/support/with-pulseaudio --dead node \
//     tests/browser/real-shell-minimap.mjs build/ci/src/tarnwick-companion
import { resolve } from 'node:path';
import { apiOriginFrom } from '../../frontend/api-origin.mjs';
import { createBackend } from '../services/backend.mjs';
import {
  TestFailure, activateWindow, artifactPath, closeWindow, fail, findDashboard, findWindow, privateWorld, screenPixels,
  screenshot, sleep, startCompanion, startPlainWindow, stepLogger, waitFor,
} from '../support/real-window.mjs';

const program = resolve(process.argv[2] ?? 'build/ci/src/tarnwick-companion');
const origin = new URL(apiOriginFrom(process.env));
const GAME_COLOUR = [45, 108, 192];
// The minimap's window: 316 x 316 at (16, 16); its circle is drawn 7 px in.
const MINIMAP = { x: 16, y: 16, width: 316, height: 316 };
const CORNERS = [[2, 2], [MINIMAP.width - 3, 2], [2, MINIMAP.height - 3], [MINIMAP.width - 3, MINIMAP.height - 3]];
const step = stepLogger('real-shell minimap');

const near = (a, b, tolerance = 12) => a.every((value, i) => Math.abs(value - b[i]) <= tolerance);
// What the screen shows at the minimap's corners while no minimap is there:
// the game window (its frame at the top).
let behind = null;
const game = startPlainWindow('The Isle', { colour: `rgb:${GAME_COLOUR.map((c) => c.toString(16).padStart(2, '0')).join('/')}` });
const world = privateWorld('tarnwick-real-minimap-');
const backend = createBackend();
let companion = null;
const wait = (what, condition, timeout = 15000) => waitFor(what, condition, { timeout, companion });
const minimapShown = () => findWindow('Tarnwick Minimap', 100);

// The corners of the minimap as the screen shows it, and whether its circle
// (the map, darker than the game) is drawn.
function looks() {
  const pixels = screenPixels(MINIMAP);
  const centre = pixels(MINIMAP.width / 2, MINIMAP.height / 2);
  return { corners: CORNERS.map(([x, y]) => pixels(x, y)), circle: !near(centre, GAME_COLOUR, 30) };
}
const seeThrough = (look) => look.corners.every((colour, i) => near(colour, behind.corners[i]));

async function showOverGame(shot) {
  activateWindow(await wait('the game window', game.find));
  await wait('the minimap over the game', minimapShown);
  // The first frames of the page: the circle drawn, the corners as they are then.
  const seen = await wait('the minimap\'s circle drawn', () => {
    const now = looks();
    return now.circle ? now : null;
  });
  await sleep(1500);
  const later = looks();
  screenshot(artifactPath(shot));
  return { seen, later };
}

try {
  await backend.listen(Number(origin.port), origin.hostname);
  activateWindow(await wait('the game window', game.find, 10000));
  await sleep(500);
  behind = looks();
  companion = startCompanion(program, world);
  const dashboard = await wait('the dashboard window', findDashboard, 30000);
  step('dashboard window mapped');

  const first = await showOverGame('real-shell-minimap-first-show.png');
  if (!seeThrough(first.seen) || !seeThrough(first.later)) {
    fail(`the minimap's first show covers the game at its corners: ${JSON.stringify({ behind, ...first })}`);
  }
  step('first show: the corners show the game behind');

  activateWindow(dashboard);
  await wait('the minimap hidden behind the dashboard', () => !minimapShown());
  const second = await showOverGame('real-shell-minimap-second-show.png');
  if (!seeThrough(second.later)) fail(`the second show: ${JSON.stringify({ behind, ...second })}`);
  step('second show: the same: passed');

  closeWindow(dashboard);
  const ended = await companion.exitWithin(15000);
  if (!ended || ended.code !== 0) fail(`the companion did not end with status 0: ${JSON.stringify(ended)}`);
} catch (error) {
  console.error(`real-shell minimap: ${error instanceof TestFailure ? error.message : error.stack}`);
  if (companion) console.error(companion.processes());
  process.exitCode = 1;
} finally {
  if (companion) await companion.stop();
  game.stop();
  await backend.close();
  world.remove();
}
