// The Voice panel's push-to-talk key capture, and the auto-connect flag at
// start-up and after pairing, in the browser against the stand-in bridge's
// voice fake and the stand-in back end.
import { after, before, beforeEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { pageWait, pauseClockSoon, startHarness, waitUntil } from './harness.mjs';
import { openVoicePanel, voiceLines } from './voice-helpers.mjs';

let harness;
let page;
before(async () => { harness = await startHarness({ fakeClock: true }); });
after(async () => { await harness?.stop(); });

beforeEach(async () => {
  await page?.close();
  page = null;
  harness.shell.voice.reset();
  harness.backend.unscript();
  harness.backend.clearRequests();
});

const open = (options) => openVoicePanel(harness, options).then((opened) => { page = opened; return opened; });
const bindings = () => harness.shell.voiceCalls().filter(([command]) => command === 'voice_set_ptt_binding').map(([, args]) => args);
const stored = () => page.evaluate(() => localStorage.getItem('tarnwick.voice.settings.v1'));
const field = () => page.evaluate(() => document.getElementById('voice-ptt-key').value);
const captureButton = () => page.evaluate(() => {
  const button = document.getElementById('voice-ptt-capture');
  return { text: button.textContent, disabled: button.disabled };
});
// Key-downs that reach the page's own listeners.
const watchPageKeys = () => page.evaluate(() => {
  window.seenKeys = [];
  document.addEventListener('keydown', (event) => window.seenKeys.push(`${event.code}${event.repeat ? ' repeat' : ''}`));
});
const seenKeys = () => page.evaluate(() => window.seenKeys);

test('capture: Shift alone is ignored, Shift+Q held is captured once, stored, bound and kept from the page', async () => {
  await open({ linked: false });
  harness.shell.calls = [];
  await watchPageKeys();
  await pauseClockSoon(page);
  try {
    await page.click('#voice-ptt-capture');
    assert.equal(await field(), 'Press your key…');
    assert.deepEqual(await captureButton(), { text: 'Listening…', disabled: true });
    // A click on the field meanwhile starts no second capture.
    await page.click('#voice-ptt-key');

    await page.keyboard.down('Shift');
    assert.equal(await field(), 'Press your key…', 'Shift alone changes nothing');
    await page.keyboard.down('KeyQ');
    await page.keyboard.down('KeyQ'); // held: a repeat
    await page.keyboard.down('KeyQ');
    await page.keyboard.up('KeyQ');
    await page.keyboard.up('Shift');
    await page.clock.runFor(0);
    await waitUntil(() => bindings().length === 1, { what: 'the binding' });
    assert.equal(await field(), 'shift + Q');
    assert.deepEqual(await captureButton(), { text: 'Set key', disabled: false });
    assert.deepEqual(await voiceLines(page),
      { state: 'Voice is off', detail: 'Push to talk is now shift + Q.', dot: '', button: 'Start voice' });
    assert.equal(JSON.parse(await stored()).pttKey, 'shift+KeyQ');

    // Neither capture's time-out undoes the key afterwards.
    await page.clock.runFor(10500);
  } finally {
    await page.clock.resume();
  }
  assert.equal(await field(), 'shift + Q');
  assert.deepEqual(bindings(), [{ shortcut: 'shift+KeyQ' }]);
  assert.deepEqual(harness.shell.voiceCalls().map(([command]) => command), ['voice_set_settings', 'voice_set_ptt_binding']);
  assert.deepEqual(await seenKeys(), ['ShiftLeft', 'KeyQ repeat', 'KeyQ repeat'], 'the captured key-down never reached the page');

  // The next start-up sends the stored key.
  harness.shell.calls = [];
  await page.reload();
  await waitUntil(() => bindings().length === 1, { what: 'the start-up binding' });
  assert.deepEqual(bindings(), [{ shortcut: 'shift+KeyQ' }]);
  assert.equal(await field(), 'shift + Q');
});

test('capture: ten seconds without a key restore the shown key and save nothing', async () => {
  await open({ linked: false });
  harness.shell.calls = [];
  await pauseClockSoon(page);
  try {
    await page.click('#voice-ptt-key');
    assert.equal(await field(), 'Press your key…');
    await page.clock.runFor(9999);
    assert.deepEqual(await captureButton(), { text: 'Listening…', disabled: true });
    await page.clock.runFor(1);
    await pageWait(page, () => document.getElementById('voice-ptt-key').value === 'Caps Lock', undefined, 'restored');
    assert.deepEqual(await captureButton(), { text: 'Set key', disabled: false });
    // Listening has ended: a key now binds nothing.
    await page.keyboard.press('KeyV');
    await page.clock.runFor(100);
  } finally {
    await page.clock.resume();
  }
  assert.equal(await field(), 'Caps Lock');
  assert.equal(await stored(), null);
  assert.deepEqual(bindings(), []);
});

test('capture: a key the native side refuses is shown with its text, and stays stored', async () => {
  await open({ linked: false });
  harness.shell.calls = [];
  await pauseClockSoon(page);
  try {
    await page.click('#voice-ptt-capture');
    await page.keyboard.press('Numpad1');
    await page.clock.runFor(0);
    await pageWait(page, () => document.getElementById('voice-state').textContent === 'Voice needs attention', undefined, 'refusal');
    assert.deepEqual(await voiceLines(page), {
      state: 'Voice needs attention', detail: 'Push-to-talk key unavailable: Unsupported push-to-talk key: Numpad1', dot: 'error',
      button: 'Start voice',
    });
    await harness.screenshot(page, 'voice-key-refused');
  } finally {
    await page.clock.resume();
  }
  assert.equal(await field(), 'Numpad1');
  assert.equal(JSON.parse(await stored()).pttKey, 'Numpad1');
  await stateIsOff();
});

async function stateIsOff() {
  await pageWait(page, () => document.getElementById('voice-state').textContent === 'Voice is off', undefined, 'the next poll');
}

const connects = () => harness.shell.nativeCalls('voice_connect').length;

async function pairOnce() {
  await page.click('#connect-button');
  await pageWait(page, () => document.getElementById('connect-button').textContent.startsWith('Approve '), undefined, 'pairing');
  const pairing = harness.backend.pairings().at(-1);
  harness.backend.approve({ pair_id: pairing.pairId });
  await waitUntil(() => harness.backend.requests({ path: '/companion/storage' })
    .some((r) => r.authorization === `Bearer ${pairing.token}`), { what: 'storage loaded after pairing' });
  await page.waitForTimeout(300);
}

test('auto-connect: unticked stores "false", then neither a start nor a pairing connects; ticked, a pairing connects', async () => {
  await open({ linked: true, autoConnect: null });
  await waitUntil(() => connects() === 1, { what: 'the automatic connect' });
  await page.uncheck('#voice-auto-connect');
  assert.equal(await page.evaluate(() => localStorage.getItem('tarnwick.voice.auto-connect.v1')), 'false');

  harness.shell.calls = [];
  await page.reload();
  await pageWait(page, () => document.querySelectorAll('#storage-slots .storage-card').length === 3, undefined, 'linked start-up');
  await waitUntil(() => harness.shell.nativeCalls('voice_status').length > 2, { what: 'polls' });
  assert.equal(await page.evaluate(() => document.getElementById('voice-auto-connect').checked), false);
  assert.equal(connects(), 0);
  await page.click('.nav-item[data-panel="voice"]');

  await page.click('#connect-button'); // Disconnect
  await pageWait(page, () => document.getElementById('connect-button').textContent === 'Connect Steam', undefined, 'unlinked');
  await pairOnce();
  assert.equal(connects(), 0, 'no connect after pairing while unticked');

  await page.click('#connect-button'); // Disconnect
  await pageWait(page, () => document.getElementById('connect-button').textContent === 'Connect Steam', undefined, 'unlinked');
  await page.check('#voice-auto-connect');
  assert.equal(await page.evaluate(() => localStorage.getItem('tarnwick.voice.auto-connect.v1')), 'true');
  await pairOnce();
  await waitUntil(() => connects() === 1, { what: 'the connect after pairing' });
  await pageWait(page, () => document.getElementById('voice-connect').textContent === 'Disconnect voice', undefined, 'running');
  assert.deepEqual(harness.shell.nativeCalls('voice_connect')[0].args.credentials.mumblePort, 64738);
});
