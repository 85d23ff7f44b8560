#!/usr/bin/env node
// A long scripted session of the real companion in real windows (run inside
// tests/support/with-x11), as a user lives it over the game: paired with the
// stand-in back end, then cycle after cycle the game comes to the front
// (overlays shown), Alt+M raises the dashboard (game minimised, overlays
// hidden), the dashboard is minimised and shown again, back-end answers hang
// so fetches are cut mid-flight, and the web process is killed so every page
// (with its pending command replies) starts again and registers its shortcut
// anew. At the end the close request must end the program with status 0.
// Any sanitizer report or allocator panic on the companion's standard error
// fails the run.
//
//   tests/support/with-x11 node tests/app/companion-soak.mjs PROGRAM [CYCLES]
//
// CYCLES defaults to TARNWICK_SOAK_CYCLES, else 3 (the short form in the test
// command; the long soak is an opt-in CTest entry). TARNWICK_SOAK_TIME_FACTOR
// stretches every wait, for a companion run under valgrind. Sound goes to a dead
// PULSE_SERVER, never to the desktop's server. Malloc=1 makes WebKit use the
// system allocator, so a sanitizer or valgrind sees WebKit's memory too.
import { resolve } from 'node:path';
import { apiOriginFrom } from '../../frontend/api-origin.mjs';
import { createBackend } from '../services/backend.mjs';
import { pairFromDashboard } from '../support/pairing.mjs';
import {
  TestFailure, activateWindow, activeWindow, closeWindow, fail, findDashboard, isMinimised, isViewable, pressKeys,
  privateWorld, sleep, startCompanion, startPlainWindow, stepLogger, tryRun, waitFor,
} from '../support/real-window.mjs';

const program = resolve(process.argv[2] ?? 'build/dev/src/tarnwick-companion');
const cycles = Number(process.argv[3] ?? process.env.TARNWICK_SOAK_CYCLES ?? 3);
const timeFactor = Number(process.env.TARNWICK_SOAK_TIME_FACTOR ?? 1);
const origin = new URL(apiOriginFrom(process.env));
const step = stepLogger('companion soak');

// What a broken process writes before it dies (or while it limps on). The
// web engine's known vptr false alarm is suppressed where UBSan reads its
// options (tests/support/sanitizers/ubsan.supp), so any report here is ours.
const FAULTS = [/ERROR: AddressSanitizer/, /ERROR: LeakSanitizer/, /pas panic/, /runtime error:/,
  /terminate called/, /uncaught failure in /, /Invalid (read|write) of size/, /Invalid free\(\)/, /Mismatched free\(\)/];

const anyViewable = (title) =>
  (tryRun('xdotool', 'search', '--name', `^${title}$`) ?? '').split('\n').filter(Boolean).some(isViewable);

const webProcesses = (companion) =>
  (tryRun('pgrep', '-g', String(companion.child.pid), 'WebKitWebProc') ?? '').split('\n').filter(Boolean);

const world = privateWorld('tarnwick-soak-');
const backend = createBackend();
let companion = null;
let game = null;
let cyclesRun = 0;
try {
  if (!Number.isInteger(cycles) || cycles < 1) fail(`cycles must be a whole number from 1, not ${cycles}`);
  if (!(timeFactor >= 1)) fail(`TARNWICK_SOAK_TIME_FACTOR must be a number from 1, not ${timeFactor}`);
  await backend.listen(Number(origin.port), origin.hostname);
  companion = startCompanion(program, world, { PULSE_SERVER: 'unix:/nonexistent', Malloc: '1' },
    { captureOutput: true });
  const checkOutput = () => {
    const text = companion.output();
    for (const fault of FAULTS) {
      const at = text.search(fault);
      if (at >= 0) fail(`the companion reported a fault after ${cyclesRun} cycles:\n${text.slice(Math.max(0, at - 200), at + 3000)}`);
    }
  };
  const wait = (what, condition, timeout = 30000) =>
    waitFor(what, () => { checkOutput(); return condition(); }, { timeout: timeout * timeFactor, companion });

  const dashboard = await wait('the dashboard window', findDashboard, 60000);
  step('dashboard window mapped');
  await pairFromDashboard({ backend, dashboard, world, wait, companion, timeout: 30000 * timeFactor, step });

  game = startPlainWindow('The Isle', { geometry: '800x600+100+100' });
  const gameWindow = await wait('the game window', game.find);
  step(`running ${cycles} cycles`);

  for (let cycle = 1; cycle <= cycles; cycle += 1) {
    activateWindow(gameWindow);
    await wait(`cycle ${cycle}: the minimap over the game`, () => anyViewable('Tarnwick Minimap'));

    // After a killed web process the dashboard's new page may not have
    // registered Alt+M yet: press again now and then, as a user would.
    let lastPress = 0;
    await wait(`cycle ${cycle}: Alt+M minimises the game and raises the dashboard`, () => {
      if (isMinimised(gameWindow.id) && activeWindow() === dashboard.id) return true;
      if (Date.now() - lastPress >= 3000 * timeFactor) {
        pressKeys('alt+m');
        lastPress = Date.now();
      }
      return false;
    });
    await wait(`cycle ${cycle}: the minimap hidden over the dashboard`, () => !anyViewable('Tarnwick Minimap'));

    if (cycle % 3 === 0) {
      // The next position and friends requests never get an answer: the
      // bridge's time limit cuts them off mid-flight.
      backend.script({ method: 'GET', path: '/companion/state', hang: true, times: 2 });
      backend.script({ method: 'GET', path: '/companion/friends', delay: 3000, times: 1 });
    }
    if (cycle % 4 === 0) {
      tryRun('xdotool', 'windowminimize', dashboard.id);
      await wait(`cycle ${cycle}: the dashboard minimised`, () => isMinimised(dashboard.id));
      activateWindow(dashboard);
      await wait(`cycle ${cycle}: the dashboard shown again`, () => !isMinimised(dashboard.id) && isViewable(dashboard.id));
    }
    if (cycle % 5 === 0) {
      // Every page starts again; replies still owed to the old ones go
      // nowhere. The next cycle's Alt+M shows the new page registered again.
      const before = webProcesses(companion);
      if (before.length === 0) fail(`cycle ${cycle}: no web process found`);
      tryRun('kill', '-KILL', ...before);
      await wait(`cycle ${cycle}: a new web process`,
        () => webProcesses(companion).some((pid) => !before.includes(pid)));
      const requests = backend.requests().length;
      await wait(`cycle ${cycle}: the pages polling again`, () => backend.requests().length > requests + 3);
    }
    if (companion.exit) fail(`the companion ended during cycle ${cycle}: ${JSON.stringify(companion.exit)}`);
    checkOutput();
    cyclesRun = cycle;
    if (cycle % 10 === 0 || cycle === cycles) step(`${cycle} cycles done`);
  }

  // Let any late answer of a cut request arrive, then end as the user does.
  backend.unscript();
  await sleep(1000);
  closeWindow(dashboard);
  const outcome = await companion.exitWithin(30000 * timeFactor);
  if (!outcome) fail(`the companion did not end after the close request; its processes:\n${companion.processes()}`);
  checkOutput();
  if (outcome.code !== 0) fail(`the companion ended with ${JSON.stringify(outcome)}`);
  step(`${cyclesRun} cycles, ended with status 0 after the close request: passed`);
} catch (error) {
  console.error(`companion soak: ${error instanceof TestFailure ? error.message : error.stack}`);
  process.exitCode = 1;
} finally {
  game?.stop();
  if (companion) await companion.stop();
  await backend.close();
  world.remove();
}
