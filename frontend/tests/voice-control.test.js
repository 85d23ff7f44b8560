import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createVoiceControl } from '../src/voice-control.js';
import { DEFAULT_VOICE_SETTINGS, VOICE_SETTINGS_KEY } from '../src/voice-view.js';

// Lets every pending promise chain run to its end.
async function settle() {
  for (let i = 0; i < 30; i += 1) await new Promise((resolve) => setImmediate(resolve));
}

// Timers that move only when told to.
function fakeClock() {
  let now = 0;
  let nextId = 1;
  const timers = new Map();
  return {
    setTimeout: (fn, ms) => {
      const id = nextId++;
      timers.set(id, { at: now + ms, fn });
      return id;
    },
    clearTimeout: (id) => timers.delete(id),
    async advance(ms) {
      const end = now + ms;
      for (;;) {
        await settle();
        const [due] = [...timers.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at || a[0] - b[0]);
        if (!due) break;
        timers.delete(due[0]);
        now = due[1].at;
        due[1].fn();
      }
      now = end;
      await settle();
    },
  };
}

// The panel's surroundings: storage, the native commands, enrollment and the
// display, all recorded in one log in the order they happen. `answers` holds
// what each command answers: a value, an Error to reject with, or a function.
function rig({ linked = true } = {}) {
  const clock = fakeClock();
  const stored = new Map();
  const log = [];
  const shown = [];
  const answers = { voice_connect: null, voice_disconnect: null, voice_set_settings: null, voice_set_ptt_binding: null };
  const answer = (value) => {
    const result = typeof value === 'function' ? value() : value;
    return result instanceof Error || typeof result === 'string' ? Promise.reject(result) : Promise.resolve(result);
  };
  const control = createVoiceControl({
    storage: { getItem: (key) => stored.get(key) ?? null, setItem: (key, value) => stored.set(key, value) },
    invoke: (command, args) => {
      log.push([command, args]);
      return answer(answers[command]);
    },
    enrollVoice: () => {
      log.push(['enroll']);
      return answer(answers.enroll ?? { username: 'VC-1', enrollmentToken: 't' });
    },
    isConnected: async () => linked,
    showMessage: (text, error) => shown.push(['message', text, error]),
    showButton: (face) => shown.push(['button', face]),
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
  });
  const storedSettings = () => JSON.parse(stored.get(VOICE_SETTINGS_KEY));
  const save = (changes, reconnect, rebind) => {
    const settings = { ...DEFAULT_VOICE_SETTINGS, ...(stored.has(VOICE_SETTINGS_KEY) ? storedSettings() : {}), ...changes };
    control.saveVoiceSettings(settings, reconnect, rebind);
  };
  // A command answer the test settles by hand.
  const hold = (command) => {
    let release;
    answers[command] = () => new Promise((resolve, reject) => {
      release = (value) => (value instanceof Error ? reject(value) : resolve(value));
    });
    return (value = null) => release(value);
  };
  const names = () => log.map(([name]) => name);
  return { control, clock, log, shown, answers, save, hold, names, storedSettings };
}

test('a slider burst pushes once, 45 ms after the last move, with the last value', async () => {
  const { clock, log, save, storedSettings } = rig();
  for (let step = 0; step <= 15; step += 1) {
    save({ outputVolume: 1 + step / 10 });
    await clock.advance(10);
  }
  assert.equal(storedSettings().outputVolume, 2.5, 'each move is stored at once');
  await clock.advance(34);
  assert.deepEqual(log, [], 'nothing before 45 ms of quiet');
  await clock.advance(1);
  assert.equal(log.length, 1);
  assert.equal(log[0][0], 'voice_set_settings');
  assert.equal(log[0][1].settings.outputVolume, 2.5);
  assert.deepEqual(Object.keys(log[0][1].settings),
    ['inputDevice', 'outputDevice', 'inputVolume', 'outputVolume', 'mode', 'activationThreshold']);
});

test('an owed rebind rides with the next timer, even a 45 ms one; a later save does not clear it', async () => {
  const { clock, log, save } = rig();
  save({ mode: 'open_mic' }, false, true);
  save({ inputVolume: 0.5 }); // before the 0 ms timer fires: 45 ms from here
  await clock.advance(44);
  assert.deepEqual(log, []);
  await clock.advance(1);
  assert.deepEqual(log, [
    ['voice_set_settings', { settings: { inputDevice: null, outputDevice: null, inputVolume: 0.5, outputVolume: 1,
      mode: 'open_mic', activationThreshold: 0.035 } }],
    ['voice_set_ptt_binding', { shortcut: null }],
  ]);
  // The flag was taken: the next plain save sends the settings alone.
  save({ inputVolume: 0.6 });
  await clock.advance(45);
  assert.deepEqual(log.slice(2).map(([name]) => name), ['voice_set_settings']);
});

test('a device change while voice runs restarts it; edits made meanwhile follow with the newest values', async () => {
  const { control, clock, log, save, hold, names } = rig();
  await control.startVoice();
  assert.equal(control.voiceRunning, true);
  log.length = 0;

  const finishConnect = hold('voice_connect');
  save({ inputDevice: 'USB Headset Microphone' }, true);
  await clock.advance(0);
  assert.deepEqual(names(), ['voice_set_settings', 'voice_disconnect', 'enroll', 'voice_connect']);
  assert.equal(log[0][1].settings.inputDevice, 'USB Headset Microphone');

  // The restart holds the chain: these wait behind it.
  save({ outputVolume: 3 });
  save({ outputDevice: 'USB Headset' }, true);
  save({ outputVolume: 3.5 });
  await clock.advance(100);
  assert.equal(log.length, 4, 'nothing is pushed while the restart runs');

  finishConnect();
  await clock.advance(0);
  // One push: the newest values, and another restart, since voice runs again.
  assert.deepEqual(names().slice(4), ['voice_set_settings', 'voice_disconnect', 'enroll', 'voice_connect']);
  assert.equal(log[4][1].settings.outputVolume, 3.5);
  assert.equal(log[4][1].settings.outputDevice, 'USB Headset');
});

test('a device change while voice is off sends the settings alone', async () => {
  const { clock, save, names } = rig();
  save({ outputDevice: 'USB Headset' }, true);
  await clock.advance(0);
  assert.deepEqual(names(), ['voice_set_settings']);
});

test('a refused push skips its binding and restart, shows nothing, and the next push runs', async () => {
  const { control, clock, log, shown, answers, save, names } = rig();
  await control.startVoice();
  log.length = 0;
  shown.length = 0;
  answers.voice_set_settings = 'poisoned lock: another task failed inside';
  save({ mode: 'voice_activation', inputDevice: 'USB' }, true, true);
  await clock.advance(0);
  assert.deepEqual(names(), ['voice_set_settings']);
  assert.deepEqual(shown, []);

  answers.voice_set_settings = null;
  save({ mode: 'push_to_talk', pttKey: 'alt+F5' }, false, true);
  await clock.advance(0);
  assert.deepEqual(log.slice(1), [
    ['voice_set_settings', { settings: { inputDevice: 'USB', outputDevice: null, inputVolume: 1, outputVolume: 1,
      mode: 'push_to_talk', activationThreshold: 0.035 } }],
    ['voice_set_ptt_binding', { shortcut: 'alt+F5' }],
  ]);
});

test('a refused stop still shows voice as off, skips the start, and reaches the caller', async () => {
  const { control, clock, log, shown, answers, save, names } = rig();
  await control.startVoice();
  log.length = 0;
  shown.length = 0;
  answers.voice_disconnect = 'the slot is gone';
  await assert.rejects(control.restartVoice(), (error) => error === 'the slot is gone');
  assert.deepEqual(names(), ['voice_disconnect']);
  assert.deepEqual(shown, [['button', 'off'], ['message', 'Voice is off', false]]);
  assert.equal(control.voiceRunning, false);
  assert.equal(control.voiceBusy, false);

  // Inside a push the failed restart ends its step; the next push still runs.
  await control.startVoice();
  log.length = 0;
  save({ inputDevice: 'USB' }, true);
  await clock.advance(0);
  save({ inputVolume: 0.2 });
  await clock.advance(45);
  assert.deepEqual(names(), ['voice_set_settings', 'voice_disconnect', 'voice_set_settings']);
  assert.equal(log[2][1].settings.inputVolume, 0.2);
});

test('starting: one connection for two quick starts, the three faces, and failures shown without their first "Error: "', async () => {
  const cases = [
    ['connects', {}, [['button', 'connecting'], ['message', 'Opening the private Tarnwick voice session…', false], ['button', 'running']], true],
    ['enrollment fails', { enroll: new Error('Voice enrollment is closed.') },
      [['button', 'connecting'], ['message', 'Voice enrollment is closed.', true], ['button', 'off']], false],
    ['connect refused', { voice_connect: 'Voice server connection failed: Error: refused' },
      [['button', 'connecting'], ['message', 'Voice server connection failed: refused', true], ['button', 'off']], false],
  ];
  for (const [name, answersGiven, expectedShown, running] of cases) {
    const { control, shown, answers, names } = rig();
    Object.assign(answers, answersGiven);
    await Promise.all([control.startVoice(), control.startVoice()]);
    assert.deepEqual(shown, expectedShown, name);
    assert.equal(control.voiceRunning, running, name);
    assert.equal(names().filter((n) => n === 'enroll').length, 1, name);
    // Running: the head button stops; a start asked for meanwhile does nothing.
    if (running) {
      await control.startVoice();
      await control.toggleVoice();
      assert.deepEqual(names(), ['enroll', 'voice_connect', 'voice_disconnect'], name);
    }
  }
});

test('without a linked account a start only says so', async () => {
  const { control, log, shown } = rig({ linked: false });
  await control.startVoice();
  assert.deepEqual(log, []);
  assert.deepEqual(shown, [['message', 'Connect Steam before starting voice.', true], ['button', 'off']]);
});

test('status answers set the running flag and the button, except while a start or stop owns it', async () => {
  const { control, hold } = rig();
  assert.equal(control.statusAnswered({ state: 'connected' }).button, 'running');
  assert.equal(control.voiceRunning, true);
  assert.equal(control.statusAnswered({ state: 'error' }).button, 'off');
  assert.equal(control.voiceRunning, false);
  const finish = hold('voice_connect');
  const starting = control.startVoice();
  await settle();
  assert.equal(control.statusAnswered({ state: 'disconnected' }).button, null);
  finish();
  await starting;
});

test('the binding goes only in push-to-talk mode; a refusal shows its full text as an error', async () => {
  const { control, log, shown, answers } = rig();
  await control.pushPttBinding({ mode: 'voice_activation', pttKey: 'KeyV' });
  answers.voice_set_ptt_binding = 'Unsupported push-to-talk key: Numpad1';
  await control.pushPttBinding({ mode: 'push_to_talk', pttKey: 'Numpad1' });
  assert.deepEqual(log, [['voice_set_ptt_binding', { shortcut: null }], ['voice_set_ptt_binding', { shortcut: 'Numpad1' }]]);
  assert.deepEqual(shown, [['message', 'Push-to-talk key unavailable: Unsupported push-to-talk key: Numpad1', true]]);
});
