#!/usr/bin/env node
// Measures what a large back-end answer costs the real companion: the stand-in
// back end answers GET /companion/state with a JSON body of SIZE_MB megabytes
// (default 10) while both live-position loops poll it. Prints the polls per
// second with a small answer and with the large one, and the peak memory
// (VmHWM) of the companion and of its web processes. Runs inside its own Xvfb:
//   tests/support/with-x11 node tools/bench/measure-large-answer.mjs [PROGRAM]
// The back end listens on the compiled-in origin (TARNWICK_API_ORIGIN).
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { apiOriginFrom } from '../../frontend/api-origin.mjs';
import { createBackend } from '../../tests/services/backend.mjs';
import { findDashboard, privateWorld, sleep, startCompanion, waitFor } from '../../tests/support/real-window.mjs';

const program = resolve(process.argv[2] ?? 'build/ci/src/tarnwick-companion');
const origin = new URL(apiOriginFrom(process.env));
const sizeMb = Number(process.env.SIZE_MB ?? 10);
const seconds = Number(process.env.SECONDS_EACH ?? 30);

function statusField(pid, field) {
  try {
    const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith(`${field}:`));
    return line ? Number(line.split(/\s+/)[1]) : 0;
  } catch {
    return 0;
  }
}

function childrenOf(pid) {
  const out = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (parent === pid) out.push(Number(entry), ...childrenOf(Number(entry)));
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

const commandOf = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '?';
  }
};

// Polls per second of /companion/state over `ms`, and the peak resident sizes.
async function phase(backend, pid, ms) {
  backend.clearRequests();
  const peaks = new Map();
  const end = Date.now() + ms;
  while (Date.now() < end) {
    for (const p of [pid, ...childrenOf(pid)]) {
      const name = commandOf(p);
      peaks.set(name, Math.max(peaks.get(name) ?? 0, statusField(p, 'VmRSS')));
    }
    await sleep(100);
  }
  const polls = backend.requests({ path: '/companion/state' }).length;
  return { pollsPerSecond: polls / (ms / 1000), peakRssMb: Object.fromEntries([...peaks].map(([k, v]) => [k, Math.round(v / 1024)])) };
}

const world = privateWorld('tarnwick-large-answer-');
const backend = createBackend();
let companion = null;
try {
  await backend.listen(Number(origin.port), origin.hostname);
  const token = backend.issueToken();
  const secrets = join(world.data, 'com.tarnwick.companion', 'secrets');
  mkdirSync(secrets, { recursive: true, mode: 0o700 });
  writeFileSync(join(secrets, 'tarnwick.companion.token.v1'), token, { mode: 0o600 });
  companion = startCompanion(program, world, { PULSE_SERVER: 'unix:/nonexistent' });
  await waitFor('the dashboard window', findDashboard, { timeout: 30000, companion });
  await waitFor('the first position poll', () => backend.requests({ path: '/companion/state' }).length > 0,
    { timeout: 30000, companion });
  await sleep(3000);
  const pid = companion.child.pid;
  const small = await phase(backend, pid, seconds * 1000);
  const body = { active: true, x: 0.5, y: 0.5, heading: 90, captured_at: 0, padding: 'p'.repeat(sizeMb * 1024 * 1024) };
  backend.script({ method: 'GET', path: '/companion/state', body });
  const large = await phase(backend, pid, seconds * 1000);
  const vmHwm = statusField(pid, 'VmHWM');
  console.log(JSON.stringify({
    program, answerMb: sizeMb, secondsEach: seconds,
    small, large, companionPeakRssMbOverall: Math.round(vmHwm / 1024), exited: companion.exit,
  }, null, 1));
} finally {
  if (companion) await companion.stop();
  await backend.close();
  world.remove();
}
