#!/usr/bin/env node
// The real companion under X stays quiet while idle after the minimap is shown
// early: with "The Isle" in front from the start, the minimap appears about
// 2 s after the dashboard, and the web engine's idle-time garbage collection
// timer must not then fire over and over (each firing wakes all of its
// marking threads, for ever, while nothing on the pages changes).
//   tests/support/with-x11 node tests/browser/real-shell-idle-gc.mjs build/ci/src/tarnwick-companion
import { resolve } from 'node:path';
import { apiOriginFrom } from '../../frontend/api-origin.mjs';
import { createBackend } from '../services/backend.mjs';
import {
  TestFailure, activateWindow, fail, findDashboard, findWindow, privateWorld, sleep, startCompanion,
  startPlainWindow, stepLogger, waitFor,
} from '../support/real-window.mjs';

const program = resolve(process.argv[2] ?? 'build/ci/src/tarnwick-companion');
const origin = new URL(apiOriginFrom(process.env));
const step = stepLogger('real-shell idle gc');
// The dashboard alone for this long, then the minimap over the game: the
// early show after which the timer kept firing.
const FIRST_VIEW_AFTER_MS = 2000;
const SETTLE_MS = 3000; // the minimap's tiles come in
const WATCH_MS = 6000;
// Collections in the web processes while watching. Firing every 150-200 ms
// the timer collected 13-36 times in 6 s, each time waking all of the
// collector's marking threads; a quiet page needs none, an allocation-driven
// collection now and then aside.
const MOST_COLLECTIONS = 3;
// The engine's collector logs each collection it starts (to the standard
// error the web processes share with the program), and each web process
// lists the engine options it was given, so the test can tell that the log
// was asked for.
const GC_LOG = { JSC_logGC: '1', JSC_dumpOptions: '1' };
const collectionsIn = (output) => (output.match(/^\[GC<[^>]*>: START /gm) ?? []).length;

const world = privateWorld('tarnwick-idle-gc-');
const backend = createBackend();
const game = startPlainWindow('The Isle');
let companion = null;
try {
  await backend.listen(Number(origin.port), origin.hostname);
  activateWindow(await waitFor('the game window', game.find));
  companion = startCompanion(program, world, GC_LOG, { captureOutput: true });
  const wait = (what, condition, timeout = 30000) => waitFor(what, condition, { timeout, companion });
  await wait('the dashboard window', findDashboard);
  step('the dashboard is shown');
  await sleep(FIRST_VIEW_AFTER_MS);
  activateWindow(await wait('the game window', game.find));
  await wait('the minimap over the game', () => findWindow('Tarnwick Minimap', 100));
  step('the minimap is shown');
  await sleep(SETTLE_MS);

  if (!/^\s*logGC=1 /m.test(companion.output())) fail('the web engine did not take the option to log its collections');
  const before = collectionsIn(companion.output());
  const startedAt = Date.now();
  await sleep(WATCH_MS);
  const collections = collectionsIn(companion.output()) - before;
  const seconds = (Date.now() - startedAt) / 1000;
  step(`${collections} collections in ${seconds.toFixed(1)} s of idle`);
  if (collections > MOST_COLLECTIONS) {
    fail(`the web process collects garbage over and over while idle: ${collections} collections in `
      + `${seconds.toFixed(1)} s (at most ${MOST_COLLECTIONS})`);
  }
  step('passed');
} catch (error) {
  console.error(`real-shell idle gc: ${error instanceof TestFailure ? error.message : error.stack}`);
  process.exitCode = 1;
} finally {
  if (companion) await companion.stop();
  game.stop();
  await backend.close();
  world.remove();
}
