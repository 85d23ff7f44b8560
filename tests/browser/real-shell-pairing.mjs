#!/usr/bin/env node
// The real companion under X (run inside tests/support/with-x11) pairs with the
// stand-in back end through the real HTTP bridge, URL opener and token store:
//   tests/support/with-x11 node tests/browser/real-shell-pairing.mjs build/dev/src/tarnwick-companion
// The stand-in listens on the compiled-in default origin's port, so runs of
// this test must not overlap (CTest resource lock). The verification URL goes
// to a recording handler of a private XDG world, so no browser starts, and the
// token lands in the private fallback file. The views draw without the GPU, so
// the program's own process maps no GL driver while its pages work. Closing
// the dashboard must then end the program with status 0.
import { readFileSync, statSync } from 'node:fs';
import { resolve } from 'node:path';
import { apiOriginFrom } from '../../frontend/api-origin.mjs';
import { createBackend } from '../services/backend.mjs';
import { pairFromDashboard } from '../support/pairing.mjs';
import {
  TestFailure, closeWindow, fail, findDashboard, privateWorld, startCompanion, stepLogger, tryRun, waitFor,
} from '../support/real-window.mjs';

const program = resolve(process.argv[2] ?? 'build/dev/src/tarnwick-companion');
const origin = new URL(apiOriginFrom(process.env));
const TOKEN_FILE_NAME = 'tarnwick.companion.token.v1';
const step = stepLogger('real-shell pairing');

const world = privateWorld('tarnwick-real-shell-');
const backend = createBackend();
let companion = null;
try {
  await backend.listen(Number(origin.port), origin.hostname);
  companion = startCompanion(program, world);
  const wait = (what, condition, timeout) => waitFor(what, condition, { timeout, companion });

  const dashboard = await wait('the dashboard window', findDashboard, 30000);
  step('dashboard window mapped');

  const { pairing, url } = await pairFromDashboard({ backend, dashboard, world, wait, companion, step });
  const pairs = backend.requests({ method: 'POST', path: '/companion/pair' });
  if (pairs.length !== 1) fail(`${pairs.length} pairing requests, expected 1`);
  const expected = `${backend.origin}/pair?code=${encodeURIComponent(pairing.code)}`;
  if (url !== expected) fail(`opened ${url}, expected ${expected}`);

  const tokenFile = world.findData(TOKEN_FILE_NAME);
  if (!tokenFile) fail('no token file in the app data folder');
  if (readFileSync(tokenFile, 'utf8') !== pairing.token) fail('the token file does not hold the issued token');
  const mode = statSync(tokenFile).mode & 0o777;
  if (mode !== 0o600) fail(`the token file has mode ${mode.toString(8)}, expected 600`);
  if (world.opened().length !== 1) fail(`URLs opened: ${world.opened().join(', ')}`);

  // Mesa's drivers and their LLVM cost this process about 11 MiB of its own
  // when GTK or WebKit's UI side probes GL; only the web process needs them.
  const drivers = [...new Set(readFileSync(`/proc/${companion.child.pid}/maps`, 'utf8').split('\n')
    .map((line) => line.split(/\s+/)[5] ?? '').filter((path) => /\/(swrast_dri|libLLVM|libGLX_mesa|libEGL_mesa)/.test(path)))];
  if (drivers.length > 0) fail(`the program's own process maps GL drivers: ${drivers.join(', ')}`);
  step('no GL driver in the program\'s own process');

  // The window manager's close request goes to the page, which ends the
  // program through shutdown_companion.
  closeWindow(dashboard);
  const outcome = await companion.exitWithin(15000);
  if (!outcome) {
    const open = tryRun('xdotool', 'search', '--name', '^Tarnwick Companion$') ? 'still open' : 'gone';
    fail(`the companion did not end after the close request (dashboard window ${open}); its processes:\n${companion.processes()}`);
  }
  if (outcome.code !== 0) fail(`the companion ended with ${JSON.stringify(outcome)}`);
  step('ended with status 0 after the close request: passed');
} catch (error) {
  console.error(`real-shell pairing: ${error instanceof TestFailure ? error.message : error.stack}`);
  process.exitCode = 1;
} finally {
  if (companion) await companion.stop();
  await backend.close();
  world.remove();
}
