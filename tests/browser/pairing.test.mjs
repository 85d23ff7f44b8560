// Device pairing and the connection state against the stand-in back end. The
// pages run on a fake clock that flows in real time and is jumped forward
// where the real wait would be long.
import { after, before, beforeEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { compiledOrigin, pageWait, pauseClockSoon, startHarness, textOf, waitUntil } from './harness.mjs';

let harness;
let page;
before(async () => { harness = await startHarness({ fakeClock: true }); });
after(async () => { await harness?.stop(); });

beforeEach(async () => {
  await page?.close();
  harness.shell.token = null;
  harness.shell.opened = [];
  harness.shell.openFailure = null;
  harness.shell.calls = [];
  harness.backend.unscript();
  harness.backend.clearRequests();
  page = await harness.openPage('main');
  await pageWait(page, () => document.getElementById('storage-status').textContent !== '', undefined, 'first storage load');
});

const status = () => page.evaluate(() => {
  const line = document.getElementById('storage-status');
  return { text: line.textContent, error: line.classList.contains('error') };
});
const pairRequests = () => harness.backend.requests({ path: '/companion/pair' });
const statusPolls = () => harness.backend.requests({ path: '/companion/pair/status' });

test('pairing end to end: approve, token stored, "Steam connected", storage loaded', async () => {
  await page.click('#connect-button');
  await pageWait(page, () => document.getElementById('connect-button').textContent.startsWith('Approve '), undefined, 'code');
  const [pairing] = harness.backend.pairings();
  assert.equal(await textOf(page, '#connect-button'), `Approve ${pairing.code}`);
  assert.deepEqual(harness.shell.opened, [`${harness.backend.origin}/pair?code=${encodeURIComponent(pairing.code)}`]);
  await harness.screenshot(page, 'dashboard-pairing');

  // A click while the pairing runs does nothing.
  await page.click('#connect-button');
  await waitUntil(() => statusPolls().length >= 1, { what: 'a poll before the approval' });
  assert.match(await textOf(page, '#connect-button'), /^Approve /);
  harness.backend.approve({ code: new URL(harness.shell.opened[0]).searchParams.get('code') });

  await pageWait(page, () => document.getElementById('connection-label').textContent === 'Steam connected', undefined, 'linked');
  assert.equal(harness.shell.token, pairing.token);
  assert.equal(await textOf(page, '#connect-button'), 'Disconnect');
  await pageWait(page, () => document.querySelectorAll('#storage-slots .storage-card').length === 3, undefined, 'slots');
  assert.deepEqual(await status(), { text: '', error: false });
  assert.equal(pairRequests().length, 1);
  const poll = statusPolls().at(-1);
  assert.deepEqual(poll.query, { pair_id: pairing.pairId, secret: pairing.secret });
  assert.equal(poll.authorization, null);
  assert.equal(pairRequests()[0].body, '{}');
  assert.equal(harness.backend.requests({ path: '/companion/storage' }).at(-1).authorization, `Bearer ${pairing.token}`);

  // The friends panel follows the linked state.
  assert.deepEqual(await page.evaluate(() => ['friend-code', 'friend-redeem', 'friend-code-input']
    .map((id) => document.getElementById(id).disabled)), [false, false, false]);
  await page.click('.nav-item[data-panel="storage"]');
  await pageWait(page, () => document.querySelectorAll('#storage-slots .storage-card').length === 3);
  await harness.screenshot(page, 'dashboard-linked-storage');
});

test('a pairing never approved ends with "Error: Pairing expired" after ten minutes', async () => {
  await page.click('#connect-button');
  await waitUntil(() => statusPolls().length === 1, { what: 'first poll' });
  assert.match(await textOf(page, '#connect-button'), /^Approve /);
  try {
    // From here the page's clock moves only when told to.
    // The time is jumped, then only the pending poll wait is run: running
    // ten minutes of timers would let the map's position loop stretch the
    // run until several polls fit in it.
    const paused = await pauseClockSoon(page);
    await page.clock.setSystemTime(paused + 588000);
    await page.clock.runFor(1600);
    await waitUntil(() => statusPolls().length === 2, { what: 'poll after the jump' });
    await new Promise((resolve) => setTimeout(resolve, 100));
    assert.match(await textOf(page, '#connect-button'), /^Approve /, 'still waiting before the deadline');
    await page.clock.setSystemTime(paused + 600000);
    await page.clock.runFor(1600);
    await pageWait(page, () => document.getElementById('storage-status').classList.contains('error'), undefined, 'expiry');
  } finally {
    await page.clock.resume();
  }
  assert.deepEqual(await status(), { text: 'Error: Pairing expired', error: true });
  assert.equal(await textOf(page, '#connect-button'), 'Connect Steam');
  assert.equal(statusPolls().length, 3, 'the deadline is tested before each wait');
  assert.equal(harness.shell.token, null);
});

test('a failing status poll ends the pairing at once with its full text', async () => {
  harness.backend.script({ path: '/companion/pair/status', status: 503, body: { message: 'Pairing service is down' } });
  await page.click('#connect-button');
  await waitUntil(() => statusPolls().length === 1, { what: 'poll' });
  await pageWait(page, () => document.getElementById('storage-status').classList.contains('error'), undefined, 'failure');
  assert.deepEqual(await status(), { text: 'Error: Pairing service is down', error: true });
  assert.equal(await textOf(page, '#connect-button'), 'Connect Steam');
  await page.clock.fastForward(5000);
  assert.equal(statusPolls().length, 1, 'no retry');
});

test('an opener refusal ends the pairing before any poll', async () => {
  harness.backend.script({ path: '/companion/pair', body: {
    code: 'X', verification_url: 'file:///etc/passwd', pair_id: 'p', device_secret: 's' } });
  await page.click('#connect-button');
  await pageWait(page, () => document.getElementById('storage-status').classList.contains('error'), undefined, 'failure');
  assert.deepEqual(await status(), { text: 'Not allowed to open url file:///etc/passwd', error: true });
  await page.clock.fastForward(3000);
  assert.equal(statusPolls().length, 0);
});

test('no browser to open: the error shows in the top bar with the address, and approving by hand still links', async () => {
  harness.shell.openFailure = 'Could not open the URL: Operation not supported';
  await page.click('#connect-button');
  await pageWait(page, () => !document.getElementById('pairing-note').hidden, undefined, 'top bar note');
  const pairing = harness.backend.pairings().at(-1);
  const address = `${harness.backend.origin}/pair?code=${encodeURIComponent(pairing.code)}`;
  assert.equal(await textOf(page, '#pairing-note'),
    `Could not open the URL: Operation not supported. Open ${address} in a browser to approve.`);
  assert.equal(await textOf(page, '#pairing-note .pairing-address'), address);
  assert.deepEqual(await status(), { text: 'Could not open the URL: Operation not supported', error: true });
  assert.equal(await textOf(page, '#connect-button'), `Approve ${pairing.code}`);
  await harness.screenshot(page, 'dashboard-pairing-no-browser');

  // The pairing keeps polling; the user opens the address by hand and approves.
  await waitUntil(() => statusPolls().length >= 2, { what: 'polls go on' });
  harness.backend.approve({ code: pairing.code });
  await pageWait(page, () => document.getElementById('connection-label').textContent === 'Steam connected', undefined, 'linked');
  assert.equal(harness.shell.token, pairing.token);
  assert.equal(await page.evaluate(() => document.getElementById('pairing-note').hidden), true);
});

test('Disconnect stops voice, then clears the token and shows the not-linked storage text', async () => {
  const token = harness.backend.issueToken();
  harness.shell.token = token;
  await page.reload();
  await pageWait(page, () => document.getElementById('connection-label').textContent === 'Steam connected', undefined, 'linked');
  await pageWait(page, () => document.querySelectorAll('#storage-slots .storage-card').length === 3, undefined, 'slots');
  // voice connected by itself at start
  await waitUntil(() => harness.shell.nativeCalls('voice_connect').length === 1, { what: 'voice connect' });
  await pageWait(page, () => document.getElementById('voice-connect').textContent === 'Disconnect voice', undefined, 'voice on');
  harness.backend.clearRequests();
  let tokenWhenVoiceStopped;
  const answers = harness.shell.nativeAnswers;
  const disconnectVoice = answers.voice_disconnect;
  answers.voice_disconnect = (args) => {
    tokenWhenVoiceStopped = harness.shell.token;
    return disconnectVoice(args);
  };
  try {
    await page.click('#connect-button');
    await pageWait(page, () => document.getElementById('connection-label').textContent === 'Not connected', undefined, 'unlinked');
  } finally {
    answers.voice_disconnect = disconnectVoice;
  }
  assert.equal(harness.shell.nativeCalls('voice_disconnect').length, 1);
  assert.equal(tokenWhenVoiceStopped, token, 'voice is stopped before the token is deleted');
  await pageWait(page, () => document.getElementById('voice-state').textContent === 'Voice is off', undefined, 'voice off');
  assert.equal(await textOf(page, '#voice-connect'), 'Start voice');
  assert.equal(harness.shell.token, null);
  assert.equal(await textOf(page, '#connect-button'), 'Connect Steam');
  await pageWait(page, () => document.getElementById('storage-status').textContent !== '');
  assert.deepEqual(await status(), { text: 'Connect your Steam account to view Storage.', error: false });
  // The map's position loop and the Prime poll may still have had a read under way.
  const told = harness.backend.requests()
    .filter((r) => !['/companion/state', '/companion/friends', '/companion/prime'].includes(r.path));
  assert.deepEqual(told, [], 'the back end is not told');
  assert.equal(await page.evaluate(() => document.getElementById('friend-auth-warning').hidden), false);
});

test('a 401 to a storage load unlinks at once, a 401 to pairing leaves the token', async () => {
  // The friends and Prime loads and the automatic voice start run before the
  // storage load and would meet the 401 first.
  for (const path of ['/companion/friends', '/companion/prime', '/companion/voice/enrollment']) {
    harness.backend.script({ path, status: 503, body: { message: 'Unavailable' } });
  }
  const token = harness.backend.issueToken();
  harness.shell.token = token;
  harness.backend.revokeTokens();
  await page.reload();
  await pageWait(page, () => document.getElementById('storage-status').classList.contains('error'), undefined, 'failure');
  assert.deepEqual(await status(), { text: 'Your Steam session has ended. Connect Companion again.', error: true });
  assert.equal(await textOf(page, '#connection-label'), 'Not connected');
  assert.equal(harness.shell.token, null);

  // A token stored meanwhile (by another window) survives a 401 to a pairing poll.
  harness.backend.script({ path: '/companion/pair/status', status: 401, body: { error: 'unauthorized' } });
  await page.click('#connect-button');
  await pageWait(page, () => document.getElementById('connect-button').textContent.startsWith('Approve '), undefined, 'code');
  // (one the back end knows, since the map's position loop sends it too)
  const kept = harness.backend.issueToken();
  harness.shell.token = kept;
  await pageWait(page, () => document.getElementById('storage-status').textContent === 'Error: unauthorized', undefined, 'pairing 401');
  assert.equal(harness.shell.token, kept);
});

test('a bridge failure (back end unreachable) reaches the user as the bridge text', async () => {
  harness.shell.token = harness.backend.issueToken();
  const original = harness.shell.backendOrigin;
  harness.shell.backendOrigin = 'http://127.0.0.1:1';
  try {
    await page.reload();
    await pageWait(page, () => document.getElementById('storage-status').classList.contains('error'), undefined, 'failure');
  } finally {
    harness.shell.backendOrigin = original;
  }
  const shown = await status();
  assert.ok(shown.error);
  assert.ok(shown.text.startsWith(`error sending request for url (${compiledOrigin}/garage-api/v1/companion/storage): `), shown.text);
  assert.equal(await textOf(page, '#connection-label'), 'Steam connected', 'a transport failure keeps the account linked');
});
