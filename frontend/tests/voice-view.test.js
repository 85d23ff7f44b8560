import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  DEFAULT_VOICE_SETTINGS, VOICE_SETTINGS_KEY, bindingFromKeyEvent, deviceEntries, deviceOptionsMarkup, formatBinding,
  loadVoiceSettings, meterWidth, nativeSettings, rowsShown, sliderPositions, statusMeansRunning, statusView,
  storedSettingsText, thresholdText,
} from '../src/voice-view.js';

const storageWith = (text) => ({ getItem: (key) => (key === VOICE_SETTINGS_KEY ? text : null) });

test('stored settings are laid over the defaults key by key; unreadable JSON, and values the panel cannot write, give the defaults', () => {
  const defaults = { ...DEFAULT_VOICE_SETTINGS };
  const hugeText = 'x'.repeat(1024 * 1024);
  const cases = [
    ['nothing stored', null, defaults],
    ['no pttKey', '{"mode":"open_mic","inputVolume":1.5}', { ...defaults, mode: 'open_mic', inputVolume: 1.5 }],
    ['extra keys', '{"theme":"dark","pttKey":"alt+F5"}', { ...defaults, pttKey: 'alt+F5', theme: 'dark' }],
    ['every key at the edge of what the panel writes',
      '{"inputDevice":"","outputDevice":"USB","inputVolume":0,"outputVolume":4,"mode":"voice_activation",'
        + '"activationThreshold":0.002,"pttKey":"Numpad1"}',
      { inputDevice: '', outputDevice: 'USB', inputVolume: 0, outputVolume: 4, mode: 'voice_activation',
        activationThreshold: 0.002, pttKey: 'Numpad1' }],
    ['a volume as text; the other keys stay', '{"inputVolume":"abc","outputVolume":2.5,"theme":"dark"}',
      { ...defaults, outputVolume: 2.5, theme: 'dark' }],
    ['a volume as null', '{"inputVolume":null,"mode":"open_mic"}', { ...defaults, mode: 'open_mic' }],
    ['a megabyte of text', JSON.stringify({ outputVolume: hugeText, inputDevice: 'USB' }), { ...defaults, inputDevice: 'USB' }],
    ['a mode as a number', '{"mode":7,"activationThreshold":0.1}', { ...defaults, activationThreshold: 0.1 }],
    ['an unknown mode', '{"mode":"always"}', defaults],
    ['a device as a number', '{"inputDevice":5,"outputDevice":{"name":"USB"}}', defaults],
    ['values beyond the sliders', '{"inputVolume":2.01,"outputVolume":-1,"activationThreshold":0.5}', defaults],
    ['a binding that is no text', '{"pttKey":["CapsLock"],"mode":"push_to_talk"}', defaults],
    ['not json', 'not json', defaults],
    ['null', 'null', defaults],
    ['an array', '[]', defaults],
    ['a number', '42', defaults],
    ['a text', '"push_to_talk"', defaults],
  ];
  for (const [name, stored, expected] of cases) {
    assert.deepEqual(loadVoiceSettings(storageWith(stored)), expected, name);
  }
});

test('the stored form keeps the table order with unknown keys behind; the native side gets six keys', () => {
  const settings = loadVoiceSettings(storageWith('{"theme":"dark","pttKey":"alt+F5","mode":"open_mic","inputDevice":"USB"}'));
  assert.equal(storedSettingsText(settings),
    '{"inputDevice":"USB","outputDevice":null,"inputVolume":1,"outputVolume":1,"mode":"open_mic",'
    + '"activationThreshold":0.035,"pttKey":"alt+F5","theme":"dark"}');
  assert.equal(JSON.stringify(nativeSettings(settings)),
    '{"inputDevice":"USB","outputDevice":null,"inputVolume":1,"outputVolume":1,"mode":"open_mic","activationThreshold":0.035}');
});

test('key events become bindings with the modifiers in a fixed order, and show as the user reads them', () => {
  const key = (code, held = {}) => ({ code, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...held });
  const cases = [
    [key('ShiftLeft', { shiftKey: true }), null, null],
    [key('ControlRight', { ctrlKey: true, shiftKey: true }), null, null],
    [key('MetaLeft', { metaKey: true }), null, null],
    [key('', { shiftKey: true }), null, null],
    [key('KeyQ', { shiftKey: true }), 'shift+KeyQ', 'shift + Q'],
    [key('KeyV', { ctrlKey: true, shiftKey: true }), 'control+shift+KeyV', 'Ctrl + shift + V'],
    [key('F5', { altKey: true }), 'alt+F5', 'alt + F5'],
    [key('Space', { metaKey: true }), 'super+Space', 'Windows + Space'],
    [key('KeyA', { metaKey: true, shiftKey: true, altKey: true, ctrlKey: true }), 'control+alt+shift+super+KeyA',
      'Ctrl + alt + shift + Windows + A'],
    [key('Digit5'), 'Digit5', '5'],
    [key('CapsLock'), 'CapsLock', 'Caps Lock'],
    [key('Escape'), 'Escape', 'Escape'],
    [key('Numpad1'), 'Numpad1', 'Numpad1'],
    [key('Keyboard'), 'Keyboard', 'Keyboard'],
  ];
  for (const [event, binding, shown] of cases) {
    assert.equal(bindingFromKeyEvent(event), binding, event.code);
    if (binding) assert.equal(formatBinding(binding), shown, binding);
  }
});

test('paint values: slider positions, the threshold with one decimal, the rows each mode shows', () => {
  assert.deepEqual(sliderPositions({ inputVolume: 1.234, outputVolume: 2.5, activationThreshold: 0.035 }),
    { inputVolume: 123, outputVolume: 250, activationThreshold: 35 });
  for (const [threshold, text] of [[0.035, '3.5%'], [0.002, '0.2%'], [0.35, '35.0%']]) {
    assert.equal(thresholdText(threshold), text, String(threshold));
  }
  assert.deepEqual(rowsShown('push_to_talk'), { pttKey: true, threshold: false });
  assert.deepEqual(rowsShown('voice_activation'), { pttKey: false, threshold: true });
  assert.deepEqual(rowsShown('open_mic'), { pttKey: false, threshold: false });
  assert.deepEqual(rowsShown('shouting'), { pttKey: false, threshold: false });
});

test('meters fill min(100, √level × 100) percent; nothing for levels that are not positive numbers', () => {
  const cases = [[0.01, 10], [0.25, 50], [0.04, 20], [1, 100], [1.7, 100], [0, 0], [-0.5, 0], [Number.NaN, 0], [undefined, 0]];
  for (const [level, width] of cases) assert.ok(Math.abs(meterWidth(level) - width) < 1e-9, `${level} -> ${meterWidth(level)}`);
});

test('status answers: state line, dot, and whether a session is believed', () => {
  const cases = [
    ['connected', 'Voice connected', true, false, true],
    ['connecting', 'Voice connecting', false, false, true],
    ['error', 'Voice needs attention', false, true, false],
    ['disconnected', 'Voice is off', false, false, false],
    ['unheard-of', 'Voice is off', false, false, true],
  ];
  for (const [state, line, online, error, running] of cases) {
    const view = statusView({ state, detail: '<b>x</b>', inputLevel: 0.25, outputLevel: 0.04 });
    assert.deepEqual(view, { stateLine: line, detail: '<b>x</b>', online, error, inputWidth: 50, outputWidth: 20 }, state);
    assert.equal(statusMeansRunning({ state }), running, state);
  }
});

test('device lists: the stored name or else the default is chosen; a stale name chooses none; empty lists get a placeholder', () => {
  const devices = [{ name: 'Built-in', isDefault: true }, { name: 'USB <Pro> & "Co"', isDefault: false }];
  const cases = [
    ['nothing stored', null, 0],
    ['empty text stored', '', 0],
    ['stored name', 'USB <Pro> & "Co"', 1],
    ['stale name', 'Gone headset', -1],
  ];
  for (const [name, stored, chosen] of cases) {
    const choice = deviceEntries(devices, stored, 'none');
    assert.equal(choice.chosen, chosen, name);
    assert.deepEqual(choice.entries.map((e) => e.text), ['Built-in (Default)', 'USB <Pro> & "Co"'], name);
  }
  assert.equal(deviceOptionsMarkup(deviceEntries(devices, 'USB <Pro> & "Co"', 'none')),
    '<option value="Built-in">Built-in (Default)</option>'
    + '<option value="USB &lt;Pro&gt; &amp; &quot;Co&quot;" selected>USB &lt;Pro&gt; &amp; &quot;Co&quot;</option>');
  assert.deepEqual(deviceEntries([], null, 'No output device detected'),
    { entries: [{ value: '', text: 'No output device detected' }], chosen: -1 });
});
