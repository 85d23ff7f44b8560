#!/usr/bin/env node
// The real companion under X (run inside tests/support/with-x11) pairs with the
// stand-in back end through the real HTTP bridge, URL opener and token store:
//   tests/support/with-x11 node tests/browser/real-shell-pairing.mjs build/dev/src/tarnwick-companion
// The stand-in listens on the compiled-in default origin's port, so runs of
// this test must not overlap (CTest resource lock). The verification URL goes
// to a recording handler set up through a private XDG configuration, so no
// browser starts. Closing the dashboard must then end the program with 0.
import { spawn, execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { apiOriginFrom } from '../../frontend/api-origin.mjs';
import { createBackend } from '../services/backend.mjs';

const companion = resolve(process.argv[2] ?? 'build/dev/src/tarnwick-companion');
const origin = new URL(apiOriginFrom(process.env));

function fail(message) {
  console.error(`real-shell pairing: ${message}`);
  process.exitCode = 1;
  throw new Error(message);
}

async function waitFor(what, condition, timeout = 15000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = condition();
    if (value) return value;
    if (Date.now() > end) fail(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// A private XDG world whose http(s) handler appends each URL to a file.
function urlRecorder(home) {
  const data = join(home, 'data');
  const config = join(home, 'config');
  const record = join(home, 'opened-urls');
  const script = join(home, 'record-url');
  mkdirSync(join(data, 'applications'), { recursive: true });
  mkdirSync(config, { recursive: true });
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${record}'\n`);
  chmodSync(script, 0o755);
  writeFileSync(join(data, 'applications', 'url-recorder.desktop'),
    `[Desktop Entry]\nType=Application\nName=URL recorder\nExec=${script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n`);
  writeFileSync(join(config, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=url-recorder.desktop\nx-scheme-handler/https=url-recorder.desktop\n');
  return { data, config, opened: () => (existsSync(record) ? readFileSync(record, 'utf8').split('\n').filter(Boolean) : []) };
}

function xdotool(...args) {
  return execFileSync('xdotool', args, { encoding: 'utf8' }).trim();
}

const home = mkdtempSync(join(tmpdir(), 'tarnwick-real-shell-'));
const backend = createBackend();
let child = null;
try {
  await backend.listen(Number(origin.port), origin.hostname);
  const recorder = urlRecorder(home);
  child = spawn(companion, [], {
    env: { ...process.env, XDG_DATA_HOME: recorder.data, XDG_CONFIG_HOME: recorder.config },
    stdio: ['ignore', 'inherit', 'inherit'],
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));

  const window = xdotool('search', '--sync', '--name', '^Tarnwick Companion$').split('\n')[0];
  const geometry = Object.fromEntries(xdotool('getwindowgeometry', '--shell', window).split('\n').map((l) => l.split('=')));
  // Let the page start, then press "Connect Steam" at the top bar's right end.
  await new Promise((r) => setTimeout(r, 3000));
  xdotool('mousemove', String(Number(geometry.X) + Number(geometry.WIDTH) - 60), String(Number(geometry.Y) + 33), 'click', '1');

  await waitFor('the pairing request', () => backend.requests({ method: 'POST', path: '/companion/pair' }).length === 1);
  const [pairing] = backend.pairings();
  const [url] = await waitFor('the verification URL at the recorder', () => recorder.opened());
  const expected = `${backend.origin}/pair?code=${encodeURIComponent(pairing.code)}`;
  if (url !== expected) fail(`opened ${url}, expected ${expected}`);
  backend.approve({ pair_id: pairing.pairId });

  await waitFor('the storage load with the new token', () => backend.requests({ path: '/companion/storage' })
    .some((r) => r.authorization === `Bearer ${pairing.token}`));
  const stored = readdirSync(recorder.data, { recursive: true }).filter((f) => !f.startsWith('applications'));
  console.log(`real-shell pairing: linked; files in the data folder: ${stored.join(', ')}`);

  // Closing the dashboard ends the program through shutdown_companion.
  xdotool('windowactivate', '--sync', window, 'key', 'alt+F4');
  const outcome = await Promise.race([exited, new Promise((r) => setTimeout(() => r(null), 10000))]);
  if (!outcome) fail('the companion did not end after the close request');
  if (outcome.code !== 0) fail(`the companion ended with ${JSON.stringify(outcome)}`);
  child = null;
  console.log('real-shell pairing: passed');
} finally {
  if (child) child.kill('SIGTERM');
  await backend.close();
  rmSync(home, { recursive: true, force: true });
}
