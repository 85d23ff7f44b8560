// The stand-in proximity service's own promises to the tests that use it.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { connect } from 'node:net';
import { createBackend } from './backend.mjs';
import { createFalloffService, falloffProof, proximityBetween } from './falloff.mjs';

const fingerprint = '0123456789abcdef0123456789abcdef01234567';
const services = [];
after(() => Promise.all(services.map((s) => s.close())));

// A line client over one connection: lines() waits for the next one.
function client(port) {
  const socket = connect(port, '127.0.0.1');
  socket.setEncoding('utf8');
  let buffer = '';
  const waiting = [];
  const lines = [];
  socket.on('data', (chunk) => {
    buffer += chunk;
    let feed;
    while ((feed = buffer.indexOf('\n')) >= 0) {
      lines.push(buffer.slice(0, feed));
      buffer = buffer.slice(feed + 1);
      while (waiting.length && lines.length) waiting.shift()(lines.shift());
    }
  });
  const closed = new Promise((resolve) => socket.on('close', resolve));
  return {
    write: (line) => socket.write(`${line}\n`),
    next: (ms = 2000) => new Promise((resolve, reject) => {
      if (lines.length) return resolve(lines.shift());
      const timer = setTimeout(() => reject(new Error('no line in time')), ms);
      waiting.push((line) => { clearTimeout(timer); resolve(line); });
    }),
    closed,
    end: () => socket.destroy(),
  };
}

test('the proof is HMAC-SHA256 keyed by the fingerprint text', () => {
  assert.equal(falloffProof(fingerprint, 'abc'), '9e4c933aedf8a6774dd70c7e48f89679bc50f1fb051050be3d3689085bd980aa');
});

test('handshake: a known fingerprint is checked, a wrong proof is denied and closed, updates follow OK', async () => {
  const service = createFalloffService({ key: 'k1', knobs: { challenge: 'abc', fingerprints: { 'VC-a': fingerprint } } });
  services.push(service);
  const port = await service.listen(0);

  const good = client(port);
  good.write('HELLO2 k1 VC-a');
  assert.equal(await good.next(), 'CHALLENGE abc');
  service.setKnobs({ updates: ['UPDATE3 VC-b 1 0'] });
  good.write(`PROOF ${falloffProof(fingerprint, 'abc')}`);
  assert.equal(await good.next(), 'OK');
  good.write('PING');
  service.send('UPDATE3 VC-c 0.5 -1');
  assert.equal(await good.next(), 'UPDATE3 VC-c 0.5 -1');
  assert.deepEqual(service.log({ event: 'proof' }).map((e) => e.valid), [true]);
  await new Promise((resolve) => setTimeout(resolve, 50));
  assert.equal(service.log({ event: 'ping' }).length, 1);
  good.end();

  const wrong = client(port);
  wrong.write('HELLO2 k1 VC-a');
  await wrong.next();
  wrong.write('PROOF 00');
  assert.equal(await wrong.next(), 'DENIED');
  await wrong.closed;

  const wrongKey = client(port);
  wrongKey.write('HELLO2 other VC-a');
  assert.equal(await wrongKey.next(), 'DENIED');
  await wrongKey.closed;
});

test('knobs: a held challenge, a raw challenge line, close after OK', async () => {
  const service = createFalloffService();
  services.push(service);
  const port = await service.listen(0);

  service.setKnobs({ holdChallengeMs: 300, challengeLine: 'CHALLENGE' });
  const held = client(port);
  const started = Date.now();
  held.write('HELLO2 k VC-x');
  assert.equal(await held.next(), 'CHALLENGE');
  assert.ok(Date.now() - started >= 280);
  held.end();

  service.resetKnobs();
  service.setKnobs({ closeAfterOk: true, answer: 'OK  ' });
  const closing = client(port);
  closing.write('HELLO2 k VC-y');
  await closing.next();
  closing.write('PROOF 1234');
  assert.equal(await closing.next(), 'OK  ');
  await closing.closed;
  assert.deepEqual(service.log({ event: 'hello' }).map((e) => e.alias), ['VC-x', 'VC-y']);
});

test('gain falls with distance and pan follows the bearing against the heading', () => {
  const listener = { x: 0.5, y: 0.5, heading: 0 };
  const cases = [
    [{ x: 0.5, y: 0.5 }, 1, 0],
    [{ x: 0.525, y: 0.5 }, 0.5, 1],     // to the right, facing up
    [{ x: 0.475, y: 0.5 }, 0.5, -1],    // to the left
    [{ x: 0.5, y: 0.45 }, 0, 0],        // ahead, at the range
    [{ x: 0.6, y: 0.5 }, 0, 1],         // beyond the range
  ];
  for (const [speaker, gain, pan] of cases) {
    const heard = proximityBetween(listener, speaker, 0.05);
    assert.ok(Math.abs(heard.gain - gain) < 1e-9, `gain ${JSON.stringify(speaker)}: ${heard.gain}`);
    assert.ok(Math.abs(heard.pan - pan) < 1e-9, `pan ${JSON.stringify(speaker)}: ${heard.pan}`);
  }
  // Facing right, a speaker to the right is ahead.
  assert.ok(Math.abs(proximityBetween({ ...listener, heading: 90 }, { x: 0.525, y: 0.5 }, 0.05).pan) < 1e-9);
});

test('the back end runs the service and derives updates for enrolled users from the simulated world', async () => {
  const backend = createBackend({ falloff: { port: 0 }, falloffKey: 'world-key' });
  services.push(backend);
  const origin = await backend.listen(0);
  backend.world.voicePeers = [{ alias: 'VC-bot', orbit: 0.02 }];
  const token = backend.issueToken();
  const enrollment = await (await fetch(`${origin}/garage-api/v1/companion/voice/enrollment`, {
    method: 'POST', headers: { Authorization: `Bearer ${token}` },
  })).json();
  assert.equal(enrollment.falloffPort, backend.falloff.port);
  assert.equal(enrollment.falloffApiKey, 'world-key');

  const companion = client(enrollment.falloffPort);
  companion.write(`HELLO2 world-key ${enrollment.username}`);
  await companion.next();
  companion.write('PROOF 00');
  assert.equal(await companion.next(), 'OK');
  const update = await companion.next(2000);
  const match = /^UPDATE3 VC-bot (\S+) (\S+)$/.exec(update);
  assert.ok(match, update);
  // 0.02 away within a range of 0.05: gain 0.6.
  assert.ok(Math.abs(Number(match[1]) - 0.6) < 0.002, update);
  assert.ok(Math.abs(Number(match[2])) <= 1);
  companion.end();
});
