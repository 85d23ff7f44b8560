#!/usr/bin/env node
// The real companion's web process hands free heap memory back to the system:
// the program loads its extension (beside the program) into the web process,
// and memory freed inside a malloc heap, which glibc itself would keep
// resident, leaves the process within a trim period.
//   tests/support/with-x11 node tests/browser/real-shell-heap-trim.mjs PROGRAM HEAP_FRAGMENTS_LIBRARY
// The library (tests/support/heap_fragments.c) is preloaded into the program's
// processes; in the web process it leaves a known amount of freed, still
// resident memory in a heap when the test asks.
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { apiOriginFrom } from '../../frontend/api-origin.mjs';
import { createBackend } from '../services/backend.mjs';
import {
  TestFailure, fail, findDashboard, privateWorld, sleep, startCompanion, stepLogger, waitFor,
} from '../support/real-window.mjs';

const program = resolve(process.argv[2] ?? 'build/ci/src/tarnwick-companion');
const fragments = resolve(process.argv[3] ?? 'build/ci/tests/heap_fragments.so');
const origin = new URL(apiOriginFrom(process.env));
const step = stepLogger('real-shell heap trim');
const EXTENSION = '/web-process-extensions/tarnwick_heap_trim.so';
// The fixture frees 600 blocks of 80 KiB (47 MiB); without a trim they stay
// resident for good. The extension trims every 10 s, so within 25 s at least
// 60 % of them must have left; the page's own memory moves by a few MiB.
const LEAST_LEFT_RESIDENT_KIB = 40 * 1024;
const SHARE_RETURNED = 0.6;
const RETURN_WITHIN_MS = 25000;

const residentKib = (pid) => {
  try {
    return Number(/^VmRSS:\s+(\d+) kB$/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
  } catch {
    return null;
  }
};

const signals = mkdtempSync(join(tmpdir(), 'tarnwick-heap-trim-'));
const world = privateWorld('tarnwick-heap-trim-world-');
const backend = createBackend();
let companion = null;
try {
  await backend.listen(Number(origin.port), origin.hostname);
  const asan = [process.env.ASAN_OPTIONS, 'verify_asan_link_order=0'].filter(Boolean).join(':');
  companion = startCompanion(program, world,
    { LD_PRELOAD: fragments, TARNWICK_TEST_HEAP_FRAGMENTS: signals, ASAN_OPTIONS: asan });
  const wait = (what, condition, timeout = 30000) => waitFor(what, condition, { timeout, companion });
  await wait('the dashboard window', findDashboard);
  step('the dashboard is shown');
  await sleep(3000); // the pages settle

  writeFileSync(join(signals, 'go'), '');
  const done = await wait('the fixture to free its blocks in the web process',
    () => readdirSync(signals).find((name) => /^done-\d+$/.test(name)), 20000);
  const pid = Number(done.slice('done-'.length));
  const [before, after] = readFileSync(join(signals, done), 'utf8').trim().split(' ').map(Number);
  step(`web process ${pid}: resident ${before} KiB, ${after} KiB with the freed blocks`);
  const maps = readFileSync(`/proc/${pid}/maps`, 'utf8');
  if (!maps.includes(EXTENSION)) fail(`the web process ${pid} did not load ${EXTENSION}`);
  if (after - before < LEAST_LEFT_RESIDENT_KIB) {
    fail(`the fixture left only ${after - before} KiB of freed memory resident (at least ${LEAST_LEFT_RESIDENT_KIB})`);
  }

  const target = after - SHARE_RETURNED * (after - before);
  const startedAt = Date.now();
  let least = Infinity;
  for (;;) {
    const now = residentKib(pid);
    if (now === null) fail(`the web process ${pid} ended`);
    least = Math.min(least, now);
    if (now <= target) break;
    if (Date.now() - startedAt > RETURN_WITHIN_MS) {
      fail(`the freed heap memory stayed resident: ${least} KiB at the least in ${RETURN_WITHIN_MS / 1000} s, `
        + `${after} KiB after the frees (at most ${Math.round(target)} expected)`);
    }
    await sleep(250);
  }
  step(`resident ${least} KiB after ${((Date.now() - startedAt) / 1000).toFixed(1)} s`);
  step('passed');
} catch (error) {
  console.error(`real-shell heap trim: ${error instanceof TestFailure ? error.message : error.stack}`);
  process.exitCode = 1;
} finally {
  if (companion) await companion.stop();
  await backend.close();
  world.remove();
  if (existsSync(signals)) rmSync(signals, { recursive: true, force: true });
}
