// The stand-in back end's own promises to the tests that script it.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createBackend } from './backend.mjs';

let backend;
let base;
before(async () => {
  backend = createBackend();
  base = `${await backend.listen(0)}/garage-api/v1`;
});
after(() => backend.close());

const get = (path, token, init = {}) => fetch(base + path, {
  ...init, headers: token ? { Authorization: `Bearer ${token}` } : {},
});

test('scripted answers: status with body, raw text, empty body, delay, hang, and a limited count', async () => {
  const token = backend.issueToken();
  backend.script({ path: '/companion/prime', status: 418, body: { message: 'teapot' }, times: 1 });
  let answer = await get('/companion/prime', token);
  assert.deepEqual([answer.status, await answer.json()], [418, { message: 'teapot' }]);
  answer = await get('/companion/prime', token);
  assert.equal(answer.status, 200, 'the rule was used up');

  backend.script({ path: '/companion/state', status: 502, raw: '<html>bad gateway</html>', times: 1 });
  answer = await get('/companion/state', token);
  assert.deepEqual([answer.status, await answer.text()], [502, '<html>bad gateway</html>']);

  backend.script({ method: 'POST', path: '/companion/voice/enrollment', status: 204, times: 1 });
  answer = await fetch(`${base}/companion/voice/enrollment`, { method: 'POST', headers: { Authorization: `Bearer ${token}` } });
  assert.deepEqual([answer.status, await answer.text()], [204, '']);

  backend.script({ path: '/companion/friends', delay: 300, body: { count: 9 }, times: 1 });
  const started = Date.now();
  answer = await get('/companion/friends', token);
  assert.ok(Date.now() - started >= 290);
  assert.deepEqual(await answer.json(), { count: 9 });

  backend.script({ path: '/companion/storage', hang: true, times: 1 });
  await assert.rejects(get('/companion/storage', token, { signal: AbortSignal.timeout(300) }), { name: 'TimeoutError' });
});

test('sessions: unknown tokens get 401, pairing yields a token once approved, everything is logged', async () => {
  backend.clearRequests();
  assert.equal((await get('/companion/state', 'nope')).status, 401);
  const pairing = await (await fetch(`${base}/companion/pair`, { method: 'POST', body: '{}' })).json();
  const statusPath = `/companion/pair/status?pair_id=${encodeURIComponent(pairing.pair_id)}&secret=${pairing.device_secret}`;
  assert.deepEqual(await (await get(statusPath)).json(), { status: 'pending' });
  assert.equal((await get(`/companion/pair/status?pair_id=${pairing.pair_id}&secret=wrong`)).status, 404);
  assert.ok(backend.approve({ code: pairing.code }));
  const { token } = await (await get(statusPath)).json();
  assert.equal((await get('/companion/state', token)).status, 200);
  assert.deepEqual(backend.requests().map((r) => `${r.method} ${r.path}`), [
    'GET /companion/state', 'POST /companion/pair', 'GET /companion/pair/status', 'GET /companion/pair/status',
    'GET /companion/pair/status', 'GET /companion/state']);
  assert.equal(backend.requests().at(-1).authorization, `Bearer ${token}`);
});

test('the simulated player moves and stays on the map', async () => {
  const token = backend.issueToken();
  const first = await (await get('/companion/state', token)).json();
  await new Promise((resolve) => setTimeout(resolve, 300));
  const second = await (await get('/companion/state', token)).json();
  assert.equal(first.active, true);
  assert.notDeepEqual([first.x, first.y], [second.x, second.y]);
  for (const state of [first, second]) {
    assert.ok(state.x > 0 && state.x < 1 && state.y > 0 && state.y < 1);
    assert.ok(state.heading >= 0 && state.heading < 360);
  }
});

test('voice enrollment: a per-player VC- name, the voice server given, the server password as the token', async () => {
  const voiceBackend = createBackend({ voicePort: 50123, voicePassword: 'enrol-pass' });
  const voiceBase = `${await voiceBackend.listen(0)}/garage-api/v1`;
  try {
    const token = voiceBackend.issueToken();
    const enrol = async () => (await fetch(`${voiceBase}/companion/voice/enrollment`, {
      method: 'POST', headers: { Authorization: `Bearer ${token}` } })).json();
    const first = await enrol();
    const second = await enrol();
    assert.deepEqual(Object.keys(first), ['username', 'enrollmentToken', 'mumbleHost', 'mumblePort', 'falloffHost',
      'falloffPort', 'falloffApiKey']);
    assert.match(first.username, /^VC-[0-9a-f]{6}$/);
    assert.equal(first.enrollmentToken, 'enrol-pass');
    assert.equal(second.enrollmentToken, 'enrol-pass');
    assert.deepEqual([first.mumbleHost, first.mumblePort], ['127.0.0.1', 50123]);
  } finally {
    await voiceBackend.close();
  }
  const token = backend.issueToken();
  const plain = await (await fetch(`${base}/companion/voice/enrollment`, {
    method: 'POST', headers: { Authorization: `Bearer ${token}` } })).json();
  assert.match(plain.enrollmentToken, /^[0-9a-f]{24}$/, 'without a password each token is random');
});

test('sessions kept in a file: a restarted stand-in still knows the token; revoking empties the file', async (t) => {
  const { mkdtempSync, rmSync, writeFileSync } = await import('node:fs');
  const { join } = await import('node:path');
  const { tmpdir } = await import('node:os');
  const folder = mkdtempSync(join(tmpdir(), 'stand-in-sessions-'));
  t.after(() => rmSync(folder, { recursive: true, force: true }));
  const sessionsFile = join(folder, 'sessions.json');
  const stateWith = async (server, token) => (await fetch(`${server.origin}/garage-api/v1/companion/state`, {
    headers: { Authorization: `Bearer ${token}` } })).status;

  const first = createBackend({ sessionsFile });
  await first.listen(0);
  const pairing = await (await fetch(`${first.origin}/garage-api/v1/companion/pair`, { method: 'POST' })).json();
  first.approve({ code: pairing.code });
  const { token } = first.pairings()[0];
  await first.close();

  const second = createBackend({ sessionsFile });
  await second.listen(0);
  try {
    assert.equal(await stateWith(second, token), 200, 'the token issued before the restart');
    second.revokeTokens();
  } finally {
    await second.close();
  }
  const third = createBackend({ sessionsFile });
  await third.listen(0);
  try {
    assert.equal(await stateWith(third, token), 401, 'revoked before the restart');
  } finally {
    await third.close();
  }

  writeFileSync(sessionsFile, '{"tokens": "tok-1"}');
  assert.throws(() => createBackend({ sessionsFile }), /holds no list of session tokens/);
});

test('the talking friend walks near and out of hearing, and the friends list shows it where the service hears it', async () => {
  const server = createBackend({ voicePeer: 'VC-bot', falloff: { port: 0 } });
  const origin = await server.listen(0);
  try {
    const token = server.issueToken();
    const read = async (path) => (await fetch(`${origin}/garage-api/v1${path}`, {
      headers: { Authorization: `Bearer ${token}` } })).json();
    server.world.voicePeers[0].reachSeconds = 0.6;
    const distances = [];
    for (const end = Date.now() + 900; Date.now() < end;) {
      const [friends, player] = await Promise.all([read('/companion/friends'), read('/companion/state')]);
      const bot = friends.friends.find((f) => f.name === 'VC-bot');
      assert.equal(bot.status, 'visible');
      distances.push(Math.hypot(bot.marker.x - player.x, bot.marker.y - player.y));
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    // Near is 0.004 and far 0.055 (beyond the service's range of 0.05); the
    // player's own step between the two reads blurs this a little.
    assert.ok(Math.min(...distances) < 0.012, `nearest ${Math.min(...distances)}`);
    assert.ok(Math.max(...distances) > 0.05, `farthest ${Math.max(...distances)}`);
  } finally {
    await server.close();
  }
});
