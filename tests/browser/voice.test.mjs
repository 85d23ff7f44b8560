// The Voice panel in the browser against the stand-in bridge's voice fake and
// the stand-in back end: start-up calls, starting and stopping, the status
// display, modes, sliders and devices. The page clock flows in real time and
// is paused where a test looks at one moment between two status polls.
import { after, before, beforeEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { pageWait, pauseClockSoon, startHarness, textOf, waitUntil } from './harness.mjs';
import { openVoicePanel, setStored, voiceLines } from './voice-helpers.mjs';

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

const DEFAULT_SETTINGS = {
  inputDevice: null, outputDevice: null, inputVolume: 1, outputVolume: 1, mode: 'push_to_talk', activationThreshold: 0.035,
};
const open = (options) => openVoicePanel(harness, options).then((opened) => { page = opened; return opened; });
const enrollments = () => harness.backend.requests({ method: 'POST', path: '/companion/voice/enrollment' });
const statusPolls = () => harness.shell.nativeCalls('voice_status').length;
const storedSettings = () => page.evaluate(() => JSON.parse(localStorage.getItem('tarnwick.voice.settings.v1')));
const stateIs = (text) => pageWait(page, (t) => document.getElementById('voice-state').textContent === t, text, `state "${text}"`);

test('a fresh start sends the defaults and the binding, lists the devices and polls from 250 ms on; unlinked, nothing connects', async () => {
  // This file's first page: its clock stands still from its first script on.
  await harness.context.clock.pauseAt(Date.now() + 1000);
  try {
    await open({ linked: false, waitForPoll: false });
    assert.deepEqual(harness.shell.voiceCalls(), [
      ['voice_set_settings', { settings: DEFAULT_SETTINGS }],
      ['voice_set_ptt_binding', { shortcut: 'CapsLock' }],
      ['voice_devices', {}],
    ]);
    assert.equal(statusPolls(), 0);
    await page.clock.runFor(249);
    assert.equal(statusPolls(), 0, 'no poll before 250 ms');
    await page.clock.runFor(1);
    await waitUntil(() => statusPolls() === 1, { what: 'the first poll' });
    await page.clock.runFor(250);
    await waitUntil(() => statusPolls() === 2, { what: 'the second poll' });
  } finally {
    await page.clock.resume();
  }
  const shown = await page.evaluate(() => ({
    input: document.getElementById('voice-input-volume-value').textContent,
    output: document.getElementById('voice-output-volume-value').textContent,
    threshold: document.getElementById('voice-threshold-value').textContent,
    key: document.getElementById('voice-ptt-key').value,
    mode: document.querySelector('input[name="voice-mode"]:checked').value,
    rows: [document.getElementById('ptt-key-row').hidden, document.getElementById('threshold-row').hidden],
    sliders: ['voice-input-volume', 'voice-output-volume', 'voice-threshold'].map((id) => document.getElementById(id).value),
    autoConnect: document.getElementById('voice-auto-connect').checked,
    devices: ['voice-input', 'voice-output'].map((id) => document.getElementById(id).selectedOptions[0].textContent),
  }));
  assert.deepEqual(shown, {
    input: '100%', output: '100%', threshold: '3.5%', key: 'Caps Lock', mode: 'push_to_talk', rows: [false, true],
    sliders: ['100', '100', '35'], autoConnect: true, devices: ['Built-in Microphone (Default)', 'Built-in Speakers (Default)'],
  });
  assert.deepEqual(await voiceLines(page), { state: 'Voice is off', detail: 'Voice is off', dot: '', button: 'Start voice' });
  assert.equal(harness.shell.nativeCalls('voice_connect').length, 0);
  assert.deepEqual(enrollments(), []);
});

test('a linked start connects with the enrollment answer unchanged, then shows the session and its levels', async () => {
  const credentials = {
    username: 'VC-a1b2c3', enrollmentToken: 'secret-1', mumbleHost: '127.0.0.1', mumblePort: 64738,
    falloffHost: '127.0.0.1', falloffPort: 47810, falloffApiKey: 'key', extra: { kept: [1, 'two'] },
  };
  harness.backend.script({ method: 'POST', path: '/companion/voice/enrollment', body: credentials });
  await open({ linked: true });
  await waitUntil(() => harness.shell.nativeCalls('voice_connect').length === 1, { what: 'voice_connect' });
  assert.deepEqual(harness.shell.nativeCalls('voice_connect')[0].args, { credentials });
  assert.equal(enrollments().length, 1);
  assert.equal(enrollments()[0].body, '{}');
  assert.match(enrollments()[0].authorization, /^Bearer tok-/);
  await pageWait(page, () => document.getElementById('voice-connect').textContent === 'Disconnect voice', undefined, 'running');

  harness.shell.voice.setStatus({ state: 'connected', detail: 'Tarnwick proximity voice is active', inputLevel: 0.25, outputLevel: 1.7 });
  await stateIs('Voice connected');
  assert.deepEqual(await voiceLines(page),
    { state: 'Voice connected', detail: 'Tarnwick proximity voice is active', dot: 'online', button: 'Disconnect voice' });
  assert.deepEqual(await page.evaluate(() => ['voice-input-meter', 'voice-output-meter']
    .map((id) => document.getElementById(id).style.width)), ['50%', '100%']);
  await page.waitForTimeout(150); // the meters' 80 ms width animation
  await harness.screenshot(page, 'voice-connected');
  await page.setViewportSize({ width: 900, height: 800 });
  await harness.screenshot(page, 'voice-connected-900');
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.voice-grid')).gridTemplateColumns.split(' ').length), 1);
  await page.setViewportSize({ width: 1280, height: 800 });
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.voice-grid')).gridTemplateColumns.split(' ').length), 3);
});

test('status answers: the state table, dots and button faces; a detail with markup is text; a hanging poll does not stop the next', async () => {
  await open({ linked: false });
  const rows = [
    [{ state: 'connecting', detail: 'Opening the private Tarnwick voice session…' }, 'Voice connecting', '', 'Disconnect voice'],
    [{ state: 'connected', detail: 'Connected — synchronizing proximity (listen-only: no microphone detected)' },
      'Voice connected', 'online', 'Disconnect voice'],
    [{ state: 'error', detail: 'Voice connection was lost' }, 'Voice needs attention', 'error', 'Start voice'],
    [{ state: 'connected', detail: '<img src=x onerror="document.body.dataset.hit=1">&amp;' }, 'Voice connected', 'online', 'Disconnect voice'],
    [{ state: 'disconnected', detail: 'Voice is off' }, 'Voice is off', '', 'Start voice'],
  ];
  for (const [status, state, dot, button] of rows) {
    harness.shell.voice.hangingStatuses = 1;
    const before = statusPolls();
    harness.shell.voice.setStatus(status);
    await stateIs(state);
    await pageWait(page, (d) => document.getElementById('voice-detail').textContent === d, status.detail, 'detail');
    assert.ok(statusPolls() >= before + 2, 'answered by a poll after the hanging one');
    assert.deepEqual(await voiceLines(page), { state, detail: status.detail, dot, button }, status.state);
  }
  assert.equal(await page.evaluate(() => document.querySelector('#voice-detail img')), null);
  assert.equal(await page.evaluate(() => document.body.dataset.hit ?? null), null);
});

test('each mode sends the settings, then the binding (null outside push to talk), and shows only its own row', async () => {
  await open({ linked: false });
  const cases = [
    ['voice_activation', null, [true, false]],
    ['open_mic', null, [true, true]],
    ['push_to_talk', 'CapsLock', [false, true]],
  ];
  for (const [mode, shortcut, hidden] of cases) {
    harness.shell.calls = [];
    await page.click(`input[name="voice-mode"][value="${mode}"]`);
    await waitUntil(() => harness.shell.voiceCalls().length === 2, { what: `${mode} pushed` });
    assert.deepEqual(harness.shell.voiceCalls(), [
      ['voice_set_settings', { settings: { ...DEFAULT_SETTINGS, mode } }],
      ['voice_set_ptt_binding', { shortcut }],
    ], mode);
    assert.deepEqual(await page.evaluate(() => ['ptt-key-row', 'threshold-row'].map((id) => document.getElementById(id).hidden)), hidden, mode);
    await harness.screenshot(page, `voice-mode-${mode}`);
  }

  // Stored open_mic: the start-up sends a null binding and hides both rows.
  await page.close();
  await open({ linked: false, stored: { mode: 'open_mic' } });
  assert.deepEqual(harness.shell.voiceCalls().slice(0, 2), [
    ['voice_set_settings', { settings: { ...DEFAULT_SETTINGS, mode: 'open_mic' } }],
    ['voice_set_ptt_binding', { shortcut: null }],
  ]);
  assert.deepEqual(await page.evaluate(() => ['ptt-key-row', 'threshold-row'].map((id) => document.getElementById(id).hidden)), [true, true]);
});

test('a slider drag is pushed once, 45 ms after the last movement, with its last value', async () => {
  await open({ linked: false });
  harness.shell.calls = [];
  await pauseClockSoon(page);
  try {
    await page.evaluate(() => {
      const slider = document.getElementById('voice-output-volume');
      for (let position = 101; position <= 250; position += 3) {
        slider.value = String(position);
        slider.dispatchEvent(new Event('input', { bubbles: true }));
      }
      slider.value = '250';
      slider.dispatchEvent(new Event('input', { bubbles: true }));
    });
    assert.equal(await textOf(page, '#voice-output-volume-value'), '250%');
    assert.equal((await storedSettings()).outputVolume, 2.5);
    await page.clock.runFor(44);
    assert.deepEqual(harness.shell.voiceCalls(), []);
    await page.clock.runFor(1);
    await waitUntil(() => harness.shell.voiceCalls().length === 1, { what: 'the push' });
    await page.clock.runFor(500);
  } finally {
    await page.clock.resume();
  }
  assert.deepEqual(harness.shell.voiceCalls(), [['voice_set_settings', { settings: { ...DEFAULT_SETTINGS, outputVolume: 2.5 } }]]);
});

test('a double click on "Start voice" connects once: "Connecting…" disabled, then "Disconnect voice"; the button stops it', async () => {
  await open({ linked: true, autoConnect: false });
  harness.shell.voice.connectDelayMs = 600;
  await page.dblclick('#voice-connect');
  await pageWait(page, () => document.getElementById('voice-connect').textContent === 'Connecting…', undefined, 'connecting face');
  assert.equal(await page.evaluate(() => document.getElementById('voice-connect').disabled), true);
  await pageWait(page, () => document.getElementById('voice-connect').textContent === 'Disconnect voice', undefined, 'running face');
  assert.equal(await page.evaluate(() => document.getElementById('voice-connect').disabled), false);
  assert.equal(await textOf(page, '#voice-detail'), 'Opening the private Tarnwick voice session…');
  assert.equal(harness.shell.nativeCalls('voice_connect').length, 1);
  assert.equal(enrollments().length, 1);

  await page.click('#voice-connect');
  await waitUntil(() => harness.shell.nativeCalls('voice_disconnect').length === 1, { what: 'voice_disconnect' });
  await pageWait(page, () => document.getElementById('voice-connect').textContent === 'Start voice', undefined, 'off face');
  await stateIs('Voice is off');
});

test('failures: a refused connect shows its text until the next poll says "Voice is off"; unlinked, a start only asks to connect Steam', async () => {
  await open({ linked: true, autoConnect: false });
  harness.shell.voice.connectFailure = 'Voice server connection failed: Error: Connection refused (os error 111)';
  await pauseClockSoon(page);
  try {
    await page.click('#voice-connect');
    await pageWait(page, () => document.getElementById('voice-state').textContent === 'Voice needs attention', undefined, 'error');
    assert.deepEqual(await voiceLines(page), {
      state: 'Voice needs attention', detail: 'Voice server connection failed: Connection refused (os error 111)', dot: 'error',
      button: 'Start voice',
    });
    await harness.screenshot(page, 'voice-error');
    await page.clock.runFor(250);
    await stateIs('Voice is off');
  } finally {
    await page.clock.resume();
  }
  assert.deepEqual(await voiceLines(page), { state: 'Voice is off', detail: 'Voice is off', dot: '', button: 'Start voice' });

  harness.shell.token = null;
  await pauseClockSoon(page);
  try {
    await page.click('#voice-connect');
    await pageWait(page, () => document.getElementById('voice-detail').textContent !== 'Voice is off', undefined, 'message');
    assert.deepEqual(await voiceLines(page),
      { state: 'Voice needs attention', detail: 'Connect Steam before starting voice.', dot: 'error', button: 'Start voice' });
  } finally {
    await page.clock.resume();
  }
  assert.equal(harness.shell.nativeCalls('voice_connect').length, 1);
});

test('devices: default or stored entry chosen, a stale name kept, markup as text, empty lists, the empty entry stored as ""', async () => {
  harness.shell.voice.devices = [
    [{ name: 'Built-in Microphone', isDefault: true }, { name: 'Desk <Mic> & "Co"', isDefault: false }],
    [{ name: 'Built-in Speakers', isDefault: false }, { name: 'USB Headset', isDefault: true }],
  ];
  await open({ linked: false, stored: { inputDevice: 'Desk <Mic> & "Co"', outputDevice: 'Gone Headphones' } });
  const lists = () => page.evaluate(() => ['voice-input', 'voice-output'].map((id) => {
    const list = document.getElementById(id);
    return { texts: [...list.options].map((o) => o.textContent), chosen: list.value };
  }));
  assert.deepEqual(await lists(), [
    { texts: ['Built-in Microphone (Default)', 'Desk <Mic> & "Co"'], chosen: 'Desk <Mic> & "Co"' },
    { texts: ['Built-in Speakers', 'USB Headset (Default)'], chosen: 'Built-in Speakers' },
  ]);
  assert.equal((await storedSettings()).outputDevice, 'Gone Headphones', 'showing the first entry stores nothing');

  harness.shell.voice.devices = [[], []];
  harness.shell.calls = [];
  await page.click('#voice-refresh-devices');
  await pageWait(page, () => document.getElementById('voice-output').options[0].textContent === 'No output device detected');
  assert.deepEqual(await lists(), [
    { texts: ['No microphone — listen-only mode'], chosen: '' },
    { texts: ['No output device detected'], chosen: '' },
  ]);
  await page.evaluate(() => {
    const list = document.getElementById('voice-input');
    list.selectedIndex = 0;
    list.dispatchEvent(new Event('change', { bubbles: true }));
  });
  await waitUntil(() => harness.shell.nativeCalls('voice_set_settings').length === 1, { what: 'push' });
  assert.equal((await storedSettings()).inputDevice, '');
  assert.equal(harness.shell.nativeCalls('voice_set_settings')[0].args.settings.inputDevice, '');

  harness.shell.voice.devicesFailure = 'Audio devices did not answer in time';
  // The next status poll replaces the message; with the clock held, none
  // comes while a loaded machine is slow to look.
  await pauseClockSoon(page);
  try {
    await page.click('#voice-refresh-devices');
    await pageWait(page, () => document.getElementById('voice-detail').textContent.startsWith('Device scan failed'));
    assert.equal(await textOf(page, '#voice-detail'), 'Device scan failed: Audio devices did not answer in time');
    assert.equal((await lists())[1].texts[0], 'No output device detected', 'the lists keep what they held');
  } finally {
    await page.clock.resume();
  }
});

test('a new microphone while voice runs restarts it: settings, disconnect, enrollment, connect', async () => {
  await open({ linked: true });
  await pageWait(page, () => document.getElementById('voice-connect').textContent === 'Disconnect voice', undefined, 'running');
  harness.shell.calls = [];
  harness.backend.clearRequests();
  await page.selectOption('#voice-input', 'USB Headset Microphone');
  await waitUntil(() => harness.shell.nativeCalls('voice_connect').length === 1, { what: 'reconnect' });
  assert.deepEqual(harness.shell.voiceCalls().map(([command]) => command), ['voice_set_settings', 'voice_disconnect', 'voice_connect']);
  assert.equal(harness.shell.voiceCalls()[0][1].settings.inputDevice, 'USB Headset Microphone');
  assert.equal(enrollments().length, 1);
});

test('a refused voice_set_settings at start-up fails the dashboard with the fatal screen', async () => {
  harness.shell.voice.settingsFailure = 'poisoned lock: another task failed inside';
  await setStored(harness, {});
  harness.shell.token = null;
  page = await harness.openPage('main');
  await pageWait(page, () => Boolean(document.querySelector('.fatal-error')), undefined, 'fatal screen');
  assert.equal(await textOf(page, '.fatal-error pre'), 'poisoned lock: another task failed inside');
});
