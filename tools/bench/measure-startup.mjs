#!/usr/bin/env node
// What the companion costs a user, measured on the real program inside its
// own X server with its own PulseAudio daemon (tools/bench/measure-startup
// starts this under tests/support/with-x11 and with-pulseaudio). The program
// runs in a private XDG world with a dead session bus (voice is never
// started), against the stand-in back end on the compiled-in origin's port:
//
// - start: the time from process start until all three pages have loaded;
// - CPU of the program and its web processes over a window of seconds, per
//   process kind, in each state a user lives with: unlinked, linked and
//   idle (the player standing still), linked with the player moving every
//   500 ms; each with the dashboard in front on its Map panel, and with the
//   minimap shown over a window titled "The Isle" in front;
// - memory (PSS, RSS and USS, MiB = KiB / 1024) with both maps shown, taken
//   at the end of each state, and the largest PSS seen; run as root, also PSS
//   "alone": each page shared only among the program's own processes, as if
//   no other program mapped the same library pages.
//
//   node tools/bench/measure-startup.mjs PROGRAM
//   environment: RUNS (start-up runs, default 3), SECONDS (CPU window, default 30),
//                ONLY (measure only the states whose name begins with it),
//                VIEW (measure only the views whose name begins with it: "dashboard" or "minimap"),
//                DETAIL=1 (also print each process's memory by mapping after each state),
//                THREADS=1 (also print, per state, each thread's CPU and how often
//                it went to sleep by itself: its wake-ups, which cost kernel time
//                even when the thread does nothing),
//                FIRST_VIEW_AFTER_MS (how long the dashboard is alone before the first view, default 3000),
//                LONG_MINUTES (instead of the states: a long linked session with the player
//                moving, the dashboard and the minimap in front by turns, memory printed at
//                each turn; LONG_EVERY_SECONDS per turn, default 60; with DETAIL also the
//                web process's memory by mapping at each turn)
import { readFileSync, readdirSync } from 'node:fs';
import { resolve } from 'node:path';
import { describeMappings, rollup, soloPss } from './smaps.mjs';
import { apiOriginFrom } from '../../frontend/api-origin.mjs';
import { createBackend } from '../../tests/services/backend.mjs';
import { pairFromDashboard } from '../../tests/support/pairing.mjs';
import {
  activateWindow, findDashboard, findWindow, privateWorld, sleep, startCompanion, startPlainWindow, waitFor,
} from '../../tests/support/real-window.mjs';

const program = resolve(process.argv[2] ?? 'build/ci/src/tarnwick-companion');
const origin = new URL(apiOriginFrom(process.env));
const runs = Number(process.env.RUNS ?? 3);
const windowSeconds = Number(process.env.SECONDS ?? 30);
const TICKS_PER_SECOND = 100; // USER_HZ of /proc/PID/stat
// Where the stand-in's player stands while idle, and friends that stay put.
const STILL_PLAYER = { active: true, x: 0.46, y: 0.52, heading: 30 };
const STILL_FRIENDS = {
  count: 1, limit: 5, visible: true, incoming: [],
  friends: [{ ref: 'friend-1', name: 'Quillback', status: 'visible', marker: { x: 0.48, y: 0.5 } }],
};

function descendants(pid) {
  let children = [];
  try {
    children = readdirSync(`/proc/${pid}/task`).flatMap((tid) => {
      try {
        return readFileSync(`/proc/${pid}/task/${tid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean);
      } catch {
        return [];
      }
    });
  } catch {
    return [];
  }
  return children.flatMap((child) => [Number(child), ...descendants(child)]);
}

// The program's processes by kind: the main process, its web processes and
// its network process.
function processTree(root) {
  return [root, ...descendants(root)].map((pid) => {
    let comm = '';
    try {
      comm = readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
    } catch {
      return null;
    }
    // (names as the kernel keeps them: cut to 15 bytes)
    const kind = pid === root ? 'main' : /WebProces/i.test(comm) ? 'web' : /NetworkPr/i.test(comm) ? 'network' : 'other';
    return { pid, kind };
  }).filter(Boolean);
}

function cpuTicks(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(fields[11]) + Number(fields[12]); // utime + stime
  } catch {
    return null;
  }
}

// PSS shares a page among every process that maps it, other programs'
// included, so RSS and USS (pages only this process maps) are kept beside it.
// As root it also counts PSS as if no other program mapped the same pages
// ("alone"), the figure for a user without other WebKit programs.
function memory(root) {
  const tree = processTree(root);
  const alone = soloPss(tree.map(({ pid }) => pid));
  const byKind = {};
  const total = { rss: 0, pss: 0, uss: 0, ...(alone ? { alone: 0 } : {}) };
  for (const { pid, kind } of tree) {
    const own = { ...rollup(pid), ...(alone ? { alone: alone.get(pid) } : {}) };
    const sum = (byKind[kind] ??= Object.fromEntries(Object.keys(total).map((key) => [key, 0])));
    for (const key of Object.keys(total)) {
      sum[key] += own[key];
      total[key] += own[key];
    }
  }
  return { total, byKind };
}

// With DETAIL set: each process's memory by what its mappings hold.
function describeMemory(root) {
  for (const { pid, kind } of processTree(root)) {
    console.log(`${kind} process ${pid}: ${sizes(rollup(pid))}`);
    for (const line of describeMappings(pid)) console.log(line);
  }
}

// Each thread of `pid`: name, CPU ticks and voluntary context switches.
function threads(pid) {
  let tids = [];
  try {
    tids = readdirSync(`/proc/${pid}/task`);
  } catch {
    return [];
  }
  return tids.map((tid) => {
    try {
      const base = `/proc/${pid}/task/${tid}`;
      const status = readFileSync(`${base}/status`, 'utf8');
      return {
        tid,
        name: /^Name:\s*(.*)$/m.exec(status)[1],
        ticks: cpuTicks(`${pid}/task/${tid}`),
        sleeps: Number(/^voluntary_ctxt_switches:\s*(\d+)/m.exec(status)[1]),
      };
    } catch {
      return null;
    }
  }).filter(Boolean);
}

// Per thread over the window: % of a core and wake-ups per second, the busiest first.
function threadReport(before, after, elapsed) {
  const lines = [];
  for (const [pid, { kind, list }] of after) {
    const earlier = new Map((before.get(pid)?.list ?? []).map((t) => [t.tid, t]));
    for (const t of list) {
      const was = earlier.get(t.tid);
      if (!was || t.ticks === null || was.ticks === null) continue;
      const cpu = ((t.ticks - was.ticks) / TICKS_PER_SECOND / elapsed) * 100;
      const wakes = (t.sleeps - was.sleeps) / elapsed;
      if (cpu === 0 && wakes < 0.05) continue;
      lines.push({ text: `    ${kind.padEnd(7)} ${t.name.padEnd(16)} ${pct(cpu).padStart(7)}  ${wakes.toFixed(1).padStart(7)} wake-ups/s`, wakes, cpu });
    }
  }
  lines.sort((a, b) => b.cpu - a.cpu || b.wakes - a.wakes);
  return lines.map((l) => l.text).join('\n');
}

const threadsOf = (root) => new Map(processTree(root).map(({ pid, kind }) => [pid, { kind, list: threads(pid) }]));

// Percent of one core used by each kind of process over `seconds`.
async function cpuOver(root, seconds) {
  const before = new Map(processTree(root).map(({ pid, kind }) => [pid, { kind, ticks: cpuTicks(pid) }]));
  const threadsBefore = process.env.THREADS ? threadsOf(root) : null;
  const startedAt = process.hrtime.bigint();
  await sleep(seconds * 1000);
  const elapsed = Number(process.hrtime.bigint() - startedAt) / 1e9;
  if (threadsBefore) console.log(threadReport(threadsBefore, threadsOf(root), elapsed));
  const byKind = {};
  let total = 0;
  for (const [pid, { kind, ticks }] of before) {
    const now = cpuTicks(pid);
    if (ticks === null || now === null) continue;
    const percent = ((now - ticks) / TICKS_PER_SECOND / elapsed) * 100;
    byKind[kind] = (byKind[kind] ?? 0) + percent;
    total += percent;
  }
  return { total, byKind };
}

const mib = (kib) => (kib / 1024).toFixed(0);
const pct = (value) => `${value.toFixed(1)} %`;
const sizes = ({ pss, rss, uss, alone }) => `PSS ${mib(pss)}${alone === undefined ? '' : ` (alone ${mib(alone)})`}`
  + ` / RSS ${mib(rss)} / USS ${mib(uss)} MiB`;
const kinds = (byKind, format) => Object.entries(byKind).map(([kind, value]) => `${kind} ${format(value)}`).join(', ');

async function measureStart(backend) {
  const times = [];
  for (let run = 1; run <= runs; run += 1) {
    const world = privateWorld('tarnwick-measure-start-');
    const companion = startCompanion(program, world, { G_MESSAGES_DEBUG: 'tarnwick-shell' }, { captureOutput: true });
    const startedAt = Date.now();
    try {
      const loaded = await waitFor('three pages loaded', () => (companion.output().match(/page loaded/g) ?? []).length >= 3,
        { timeout: 20000, companion }).then(() => Date.now() - startedAt, () => null);
      console.log(loaded === null ? `start run ${run}: pages did not load within 20 s`
        : `start run ${run}: all three pages loaded after ${loaded} ms`);
      if (loaded !== null) times.push(loaded);
    } finally {
      await companion.stop();
      world.remove();
    }
    backend.clearRequests();
  }
  return times;
}

// The engine settings the web process runs with (JSC_ and the like), from its
// environment, so a long run's log says which ones were in force.
function engineSettingsOf(root) {
  const web = processTree(root).find(({ kind }) => kind === 'web');
  if (!web) return 'no web process';
  try {
    return readFileSync(`/proc/${web.pid}/environ`, 'utf8').split('\0')
      .filter((entry) => /^(JSC_|Malloc=|MALLOC_|GLIBC_TUNABLES=|WEBKIT_)/.test(entry)).join(' ');
  } catch {
    return 'unreadable';
  }
}

// Memory over a long session: the views in front by turns, the player moving.
async function longSession(root, views, minutes) {
  const turnSeconds = Number(process.env.LONG_EVERY_SECONDS ?? 60);
  const names = Object.keys(views);
  console.log(`long session: ${minutes} min, web process settings: ${engineSettingsOf(root)}`);
  const startedAt = Date.now();
  const peak = { total: 0 };
  for (let turn = 0; (Date.now() - startedAt) / 60000 < minutes; turn += 1) {
    const view = names[turn % names.length];
    await views[view]();
    await sleep(turnSeconds * 1000);
    const mem = memory(root);
    const total = mem.total.alone ?? mem.total.pss;
    peak.total = Math.max(peak.total, total);
    console.log(`${((Date.now() - startedAt) / 1000).toFixed(0).padStart(5)} s, ${view.padEnd(24)} `
      + `${sizes(mem.total)} (${kinds(mem.byKind, sizes)})`);
    if (process.env.DETAIL) {
      const web = processTree(root).filter(({ kind }) => kind === 'web');
      for (const { pid } of web) for (const line of describeMappings(pid, { atLeastKiB: 2048 })) console.log(`  web${line}`);
    }
  }
  console.log(`largest total PSS seen: ${mib(peak.total)} MiB`);
}

async function main() {
  const backend = createBackend();
  await backend.listen(Number(origin.port), origin.hostname);
  const game = startPlainWindow('The Isle');
  const world = privateWorld('tarnwick-measure-');
  let companion = null;
  const results = [];
  try {
    const startTimes = await measureStart(backend);

    companion = startCompanion(program, world);
    const wait = (what, condition, timeout = 30000) => waitFor(what, condition, { timeout, companion });
    const root = companion.child.pid;
    const dashboard = await wait('the dashboard window', findDashboard);
    const gameWindow = await wait('the game window', game.find);
    // How long the dashboard stays alone before the first view is shown; about
    // 2 s (the game already in front at start) can leave the web process
    // collecting garbage continuously while idle.
    await sleep(Number(process.env.FIRST_VIEW_AFTER_MS ?? 3000));

    // The dashboard in front on its Map panel, or the game in front with the minimap over it.
    const views = {
      'dashboard on Map': async () => {
        activateWindow(dashboard);
        await wait('the minimap to leave the screen', () => !findWindow('Tarnwick Minimap', 100));
      },
      'minimap over "The Isle"': async () => {
        activateWindow(gameWindow);
        await wait('the minimap over the game', () => findWindow('Tarnwick Minimap', 100));
      },
    };
    let largest = 0;
    const measure = async (state) => {
      if (process.env.ONLY && !state.startsWith(process.env.ONLY)) return;
      for (const [view, show] of Object.entries(views)) {
        if (process.env.VIEW && !view.startsWith(process.env.VIEW)) continue;
        await show();
        await sleep(3000); // tiles of the view shown come in
        const cpu = await cpuOver(root, windowSeconds);
        const mem = memory(root);
        largest = Math.max(largest, mem.total.alone ?? mem.total.pss);
        results.push({ state, view, cpu, mem });
        console.log(`${state}, ${view}: CPU ${pct(cpu.total)} of a core (${kinds(cpu.byKind, pct)}); `
          + `memory ${sizes(mem.total)} (${kinds(mem.byKind, sizes)})`);
        if (process.env.DETAIL) describeMemory(root);
      }
    };

    const longMinutes = Number(process.env.LONG_MINUTES ?? 0);
    if (longMinutes <= 0) await measure('unlinked');
    activateWindow(dashboard);
    await pairFromDashboard({ backend, dashboard, world, wait, companion });
    backend.script({ method: 'GET', path: '/companion/state', body: STILL_PLAYER });
    backend.script({ method: 'GET', path: '/companion/friends', body: STILL_FRIENDS });
    if (longMinutes > 0) {
      backend.unscript();
      await longSession(root, views, longMinutes);
      return;
    }
    await measure('linked, idle');
    backend.unscript(); // the stand-in's own player walks, a new position every request
    await measure('linked, player moving');

    console.log('\nsummary');
    if (startTimes.length > 0) {
      console.log(`start to three pages loaded: ${startTimes.join(', ')} ms (best ${Math.min(...startTimes)} ms)`);
    }
    for (const { state, view, cpu, mem } of results) {
      console.log(`${`${state}, ${view}:`.padEnd(50)} CPU ${pct(cpu.total).padStart(7)}   ${sizes(mem.total)}`);
    }
    console.log(`largest total PSS seen: ${mib(largest)} MiB${results[0]?.mem.total.alone === undefined ? '' : ' (alone)'}`);
  } finally {
    await companion?.stop();
    game.stop();
    await backend.close();
    world.remove();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
