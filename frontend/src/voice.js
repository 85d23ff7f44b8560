// The Voice panel on the page: painting the settings, the device lists, the
// push-to-talk key capture, the status poll and the controls' wiring. The
// work behind the controls lives in voice-control.js.
import './voice.css';
import { enrollVoice, isConnected } from './api.js';
import { byId } from './dom.js';
import { invoke } from './shell.js';
import { fullErrorText } from './text.js';
import { createVoiceControl } from './voice-control.js';
import {
  AUTO_CONNECT_KEY, BUTTON_FACES, TEXTS, autoConnectOn, bindingFromKeyEvent, deviceEntries, deviceOptionsMarkup,
  formatBinding, nativeSettings, rowsShown, sliderPositions, thresholdText,
} from './voice-view.js';

const STATUS_POLL_MS = 250;
const CAPTURE_LIMIT_MS = 10000;

const SLIDERS = [
  { id: 'voice-input-volume', key: 'inputVolume', scale: 100 },
  { id: 'voice-output-volume', key: 'outputVolume', scale: 100 },
  { id: 'voice-threshold', key: 'activationThreshold', scale: 1000 },
];
const DEVICE_LISTS = [
  { id: 'voice-input', key: 'inputDevice', emptyText: TEXTS.noMicrophone },
  { id: 'voice-output', key: 'outputDevice', emptyText: TEXTS.noOutput },
];

let control = null;
let captureRunning = false;

// The panel's one control object, made on first use: only the dashboard
// needs it, and only a page has local storage.
function voice() {
  control ??= createVoiceControl({
    storage: window.localStorage,
    invoke,
    enrollVoice,
    isConnected,
    showMessage: showVoiceMessage,
    showButton,
    setTimeout: (fn, ms) => window.setTimeout(fn, ms),
    clearTimeout: (timer) => window.clearTimeout(timer),
  });
  return control;
}

function showButton(face) {
  const button = byId('voice-connect');
  if (!button) return;
  button.textContent = BUTTON_FACES[face].text;
  button.disabled = BUTTON_FACES[face].disabled;
}

// Writes the detail line; an error also says the state needs attention and
// turns the dot red, anything else takes the red away.
export function showVoiceMessage(text, error = false) {
  const detail = byId('voice-detail');
  if (!detail) return;
  detail.textContent = text;
  if (error) byId('voice-state').textContent = TEXTS.attention;
  byId('voice-state-dot').classList.toggle('error', error === true);
}

export function paintVoiceSettings(settings) {
  const positions = sliderPositions(settings);
  for (const { id, key } of SLIDERS) byId(id).value = String(positions[key]);
  // The slider keeps its position within its range; the text shows where it stands.
  for (const id of ['voice-input-volume', 'voice-output-volume']) byId(`${id}-value`).textContent = `${byId(id).value}%`;
  byId('voice-threshold-value').textContent = thresholdText(settings.activationThreshold);
  for (const radio of document.querySelectorAll('input[name="voice-mode"]')) radio.checked = radio.value === settings.mode;
  byId('voice-ptt-key').value = formatBinding(settings.pttKey);
  const rows = rowsShown(settings.mode);
  byId('ptt-key-row').hidden = !rows.pttKey;
  byId('threshold-row').hidden = !rows.threshold;
}

export async function refreshVoiceDevices() {
  let lists;
  try {
    lists = await invoke('voice_devices');
  } catch (error) {
    showVoiceMessage(`${TEXTS.scanFailed}${fullErrorText(error)}`, true);
    return;
  }
  const settings = voice().loadSettings();
  DEVICE_LISTS.forEach(({ id, key, emptyText }, direction) => {
    const list = byId(id);
    if (!list) return;
    const choice = deviceEntries(Array.isArray(lists) ? lists[direction] : [], settings[key], emptyText);
    list.innerHTML = deviceOptionsMarkup(choice);
    list.selectedIndex = Math.max(choice.chosen, 0);
  });
}

// Waits for the next key pressed anywhere on the page and binds it. A second
// start while one capture listens is ignored: two listeners would handle one
// key twice and leave the field on "Press your key…".
export function capturePttKey() {
  if (captureRunning) return;
  captureRunning = true;
  const field = byId('voice-ptt-key');
  const button = byId('voice-ptt-capture');
  const remembered = field.value;
  field.value = TEXTS.listening;
  button.textContent = 'Listening…';
  button.disabled = true;

  const finish = () => {
    window.removeEventListener('keydown', onKeyDown, true);
    button.textContent = 'Set key';
    button.disabled = false;
    captureRunning = false;
  };
  const timer = window.setTimeout(() => {
    finish();
    field.value = remembered;
  }, CAPTURE_LIMIT_MS);

  function onKeyDown(event) {
    const binding = bindingFromKeyEvent(event);
    if (!binding || event.repeat) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    window.clearTimeout(timer);
    finish();
    const settings = voice().loadSettings();
    settings.pttKey = binding;
    field.value = formatBinding(binding);
    voice().saveVoiceSettings(settings, false, true);
    showVoiceMessage(`Push to talk is now ${formatBinding(binding)}.`);
  }
  // Capturing phase on the window: ahead of every other key handling of the page.
  window.addEventListener('keydown', onKeyDown, true);
}

function paintStatus(view) {
  const state = byId('voice-state');
  if (!state) return;
  state.textContent = view.stateLine;
  byId('voice-detail').textContent = view.detail;
  const dot = byId('voice-state-dot');
  dot.classList.toggle('online', view.online);
  dot.classList.toggle('error', view.error);
  byId('voice-input-meter').style.width = `${view.inputWidth}%`;
  byId('voice-output-meter').style.width = `${view.outputWidth}%`;
  if (view.button) showButton(view.button);
}

// Polls are not serialised: one that never answers does not hold back the
// next, and a failed one changes nothing.
function pollStatus() {
  invoke('voice_status').then((status) => paintStatus(voice().statusAnswered(status)), () => {});
}

// Loads the stored settings, changes one key, optionally repaints, and saves.
function editSetting(key, value, { reconnect = false, rebind = false, paint = false } = {}) {
  const settings = voice().loadSettings();
  settings[key] = value;
  if (paint) paintVoiceSettings(settings);
  voice().saveVoiceSettings(settings, reconnect, rebind);
}

function wireVoiceControls() {
  // A failed stop has already shown voice as off.
  byId('voice-connect').addEventListener('click', () => voice().toggleVoice().catch(() => {}));
  byId('voice-refresh-devices').addEventListener('click', () => refreshVoiceDevices());
  for (const { id, key } of DEVICE_LISTS) {
    const list = byId(id);
    list.addEventListener('change', () => editSetting(key, list.value, { reconnect: true }));
  }
  for (const { id, key, scale } of SLIDERS) {
    const slider = byId(id);
    slider.addEventListener('input', () => editSetting(key, Number(slider.value) / scale, { paint: true }));
  }
  for (const radio of document.querySelectorAll('input[name="voice-mode"]')) {
    radio.addEventListener('change', () => editSetting('mode', radio.value, { rebind: true, paint: true }));
  }
  byId('voice-ptt-capture').addEventListener('click', capturePttKey);
  byId('voice-ptt-key').addEventListener('click', capturePttKey);
}

function startVoiceIfLinked() {
  isConnected().then((linked) => { if (linked) voice().startVoice(); }, () => {});
}

// Shows the stored settings, sends them and the binding, lists the devices,
// wires the controls, starts the status poll and connects when it should.
// A refused voice_set_settings rejects, which fails the dashboard's start.
export async function initVoicePanel() {
  const settings = voice().loadSettings();
  paintVoiceSettings(settings);
  await invoke('voice_set_settings', { settings: nativeSettings(settings) });
  await voice().pushPttBinding(settings);
  await refreshVoiceDevices();
  const autoConnect = byId('voice-auto-connect');
  autoConnect.checked = autoConnectOn(window.localStorage);
  autoConnect.addEventListener('change', () => {
    window.localStorage.setItem(AUTO_CONNECT_KEY, autoConnect.checked ? 'true' : 'false');
  });
  wireVoiceControls();
  window.setInterval(pollStatus, STATUS_POLL_MS);
  if (autoConnect.checked) startVoiceIfLinked();
}

export function stopVoice() {
  return voice().stopVoice();
}

// After a pairing: voice starts by itself unless the user turned that off.
export function connectVoiceIfAutomatic() {
  if (autoConnectOn(window.localStorage)) voice().startVoice();
}
