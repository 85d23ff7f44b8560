// Markup, texts and decisions of the Voice panel, and the stored form of the
// voice settings. No DOM here.
import { escapeHtml } from './text.js';

export const VOICE_SETTINGS_KEY = 'tarnwick.voice.settings.v1';
export const AUTO_CONNECT_KEY = 'tarnwick.voice.auto-connect.v1';

// The stored settings in the order they are written; the first six are the
// native side's settings, `pttKey` only ever travels as the binding.
export const DEFAULT_VOICE_SETTINGS = Object.freeze({
  inputDevice: null,
  outputDevice: null,
  inputVolume: 1,
  outputVolume: 1,
  mode: 'push_to_talk',
  activationThreshold: 0.035,
  pttKey: 'CapsLock',
});
const NATIVE_KEYS = ['inputDevice', 'outputDevice', 'inputVolume', 'outputVolume', 'mode', 'activationThreshold'];

export const MODES = [
  { value: 'push_to_talk', label: 'Push to talk' },
  { value: 'voice_activation', label: 'Voice activation' },
  { value: 'open_mic', label: 'Open mic' },
];

export const TEXTS = {
  notLinked: 'Connect Steam before starting voice.',
  opening: 'Opening the private Tarnwick voice session…',
  off: 'Voice is off',
  attention: 'Voice needs attention',
  listening: 'Press your key…',
  bindingRefused: 'Push-to-talk key unavailable: ',
  scanFailed: 'Device scan failed: ',
  noMicrophone: 'No microphone — listen-only mode',
  noOutput: 'No output device detected',
};

// The head button's three faces.
export const BUTTON_FACES = {
  off: { text: 'Start voice', disabled: false },
  connecting: { text: 'Connecting…', disabled: true },
  running: { text: 'Disconnect voice', disabled: false },
};

const STATE_LINES = {
  connected: 'Voice connected',
  connecting: 'Voice connecting',
  error: TEXTS.attention,
};

const isDeviceName = (value) => value === null || typeof value === 'string';
const withinRange = (low, high) => (value) => typeof value === 'number' && value >= low && value <= high;

// What the panel's own controls can store in each known key. The native side
// refuses a wrong type at start-up, and that refusal must fail the start, so
// a stored value outside these would lock the dashboard at every start.
const STORABLE = {
  inputDevice: isDeviceName,
  outputDevice: isDeviceName,
  inputVolume: withinRange(0, 2),
  outputVolume: withinRange(0, 4),
  mode: (value) => MODES.some((mode) => mode.value === value),
  activationThreshold: withinRange(0.002, 0.35),
  pttKey: (value) => typeof value === 'string',
};

/**
 * The stored settings laid over the defaults key by key; unreadable or
 * non-object JSON gives the defaults. A known key whose stored value the panel
 * could not have written takes its default; unknown keys stay as stored.
 */
export function loadVoiceSettings(storage) {
  let parsed = {};
  try {
    parsed = JSON.parse(storage.getItem(VOICE_SETTINGS_KEY) ?? '{}');
  } catch {
    parsed = {};
  }
  const stored = parsed !== null && typeof parsed === 'object' && !Array.isArray(parsed) ? parsed : {};
  const settings = { ...DEFAULT_VOICE_SETTINGS, ...stored };
  for (const [key, storable] of Object.entries(STORABLE)) {
    if (!storable(settings[key])) settings[key] = DEFAULT_VOICE_SETTINGS[key];
  }
  return settings;
}

/** The stored JSON: the known keys in their order, any others behind. */
export function storedSettingsText(settings) {
  const ordered = {};
  for (const key of Object.keys(DEFAULT_VOICE_SETTINGS)) ordered[key] = settings[key];
  for (const [key, value] of Object.entries(settings)) {
    if (!(key in ordered)) ordered[key] = value;
  }
  return JSON.stringify(ordered);
}

/** The six settings the native side takes, in its order. */
export function nativeSettings(settings) {
  return Object.fromEntries(NATIVE_KEYS.map((key) => [key, settings[key]]));
}

/** The binding sent for these settings: the key in push-to-talk mode, else none. */
export function bindingToSend(settings) {
  return settings.mode === 'push_to_talk' ? settings.pttKey : null;
}

/** On unless exactly "false"; missing means on. */
export function autoConnectOn(storage) {
  return storage.getItem(AUTO_CONNECT_KEY) !== 'false';
}

const MODIFIER_CODES = new Set([
  'ControlLeft', 'ControlRight', 'ShiftLeft', 'ShiftRight', 'AltLeft', 'AltRight', 'MetaLeft', 'MetaRight',
]);

/** The binding of a key-down ("control+shift+KeyV"), or null for a modifier pressed alone. */
export function bindingFromKeyEvent(event) {
  // A key event without a code (typed through an input method) names no key.
  if (!event.code || MODIFIER_CODES.has(event.code)) return null;
  const parts = [];
  if (event.ctrlKey) parts.push('control');
  if (event.altKey) parts.push('alt');
  if (event.shiftKey) parts.push('shift');
  if (event.metaKey) parts.push('super');
  parts.push(event.code);
  return parts.join('+');
}

function bindingPartText(part) {
  if (part === 'control') return 'Ctrl';
  if (part === 'super') return 'Windows';
  if (part.length === 4 && part.startsWith('Key')) return part.slice(3);
  if (part.startsWith('Digit')) return part.slice('Digit'.length);
  if (part === 'CapsLock') return 'Caps Lock';
  return part;
}

/** A binding as the key field shows it: "control+shift+KeyV" -> "Ctrl + shift + V". */
export function formatBinding(binding) {
  return String(binding ?? '').split('+').map(bindingPartText).join(' + ');
}

/** Slider positions: hundredths of the volumes, thousandths of the threshold. */
export function sliderPositions(settings) {
  return {
    inputVolume: Math.round(settings.inputVolume * 100),
    outputVolume: Math.round(settings.outputVolume * 100),
    activationThreshold: Math.round(settings.activationThreshold * 1000),
  };
}

export function thresholdText(threshold) {
  return `${(threshold * 100).toFixed(1)}%`;
}

/** Which of the two rows a mode shows. */
export function rowsShown(mode) {
  return { pttKey: mode === 'push_to_talk', threshold: mode === 'voice_activation' };
}

/** A meter's fill in percent: the square root spreads quiet levels out. */
export function meterWidth(level) {
  const value = Number(level);
  if (!(value > 0)) return 0;
  return Math.min(100, Math.sqrt(value) * 100);
}

/** What a status answer shows: state line, detail line, dot classes and meter fills. */
export function statusView(status) {
  const state = status?.state;
  return {
    stateLine: STATE_LINES[state] ?? TEXTS.off,
    detail: String(status?.detail ?? ''),
    online: state === 'connected',
    error: state === 'error',
    inputWidth: meterWidth(status?.inputLevel),
    outputWidth: meterWidth(status?.outputLevel),
  };
}

/** A session is believed to exist unless the native side says there is none or it failed. */
export function statusMeansRunning(status) {
  return status?.state !== 'disconnected' && status?.state !== 'error';
}

/**
 * The entries of one device list and which one is chosen: the stored name,
 * or the default device when no name is stored. `chosen` is -1 when none
 * matches (the list then shows its first entry).
 */
export function deviceEntries(devices, storedName, emptyText) {
  const list = Array.isArray(devices) ? devices : [];
  if (list.length === 0) return { entries: [{ value: '', text: emptyText }], chosen: -1 };
  const noName = storedName === null || storedName === undefined || storedName === '';
  const entries = list.map((device) => ({
    value: String(device?.name ?? ''),
    text: `${device?.name ?? ''}${device?.isDefault === true ? ' (Default)' : ''}`,
  }));
  const chosen = list.findIndex((device) => (noName ? device?.isDefault === true : device?.name === storedName));
  return { entries, chosen };
}

export function deviceOptionsMarkup({ entries, chosen }) {
  return entries.map((entry, index) => `<option value="${escapeHtml(entry.value)}"${index === chosen ? ' selected' : ''}>`
    + `${escapeHtml(entry.text)}</option>`).join('');
}

function sliderRow({ id, label, min, max, value, shown }) {
  return `<label class="voice-slider-label" for="${id}"><span>${label}</span>`
    + `<span id="${id}-value" class="voice-value">${shown}</span></label>`
    + `<input id="${id}" type="range" min="${min}" max="${max}" value="${value}">`;
}

const modeChoices = MODES.map((mode) => `<label><input type="radio" name="voice-mode" value="${mode.value}"`
  + `${mode.value === DEFAULT_VOICE_SETTINGS.mode ? ' checked' : ''}> ${mode.label}</label>`).join('\n        ');

export const voicePanelMarkup = `
  <div class="section-head voice-head">
    <div>
      <h1>Tarnwick Voice</h1>
      <p>Private, Steam-bound proximity voice built into Companion.</p>
    </div>
    <button id="voice-connect" type="button">${BUTTON_FACES.off.text}</button>
  </div>
  <div class="voice-status-card">
    <i id="voice-state-dot" class="voice-state-dot"></i>
    <div>
      <strong id="voice-state">${TEXTS.off}</strong>
      <span id="voice-detail">Connect Steam, then start voice.</span>
    </div>
  </div>
  <div class="voice-grid">
    <section class="voice-card">
      <h2>Devices</h2>
      <label for="voice-input">Microphone</label>
      <select id="voice-input"></select>
      <label for="voice-output">Headphones / speakers</label>
      <select id="voice-output"></select>
      <button id="voice-refresh-devices" class="secondary" type="button">Refresh devices</button>
    </section>
    <section class="voice-card">
      <h2>Levels</h2>
      ${sliderRow({ id: 'voice-input-volume', label: 'Microphone volume', min: 0, max: 200, value: 100, shown: '100%' })}
      <p class="voice-explain"><strong>Microphone volume</strong> controls how loudly other players hear you.</p>
      <div class="level-meter"><div id="voice-input-meter"></div></div>
      ${sliderRow({ id: 'voice-output-volume', label: 'Output volume', min: 0, max: 400, value: 100, shown: '100%' })}
      <p class="voice-explain"><strong>Output volume</strong> controls how loudly you hear other players.</p>
      <div class="level-meter output"><div id="voice-output-meter"></div></div>
      <p class="voice-hint">Values above 100% boost quiet voices. A soft limiter protects loud peaks.</p>
    </section>
    <section class="voice-card transmission">
      <h2>Transmission</h2>
      <div class="voice-mode" role="radiogroup" aria-label="Transmission mode">
        ${modeChoices}
      </div>
      <div id="ptt-key-row">
        <span class="voice-caption">Push-to-talk key</span>
        <div class="ptt-key-controls">
          <input id="voice-ptt-key" type="text" readonly value="Caps Lock" aria-label="Current push-to-talk key">
          <button id="voice-ptt-capture" class="secondary" type="button">Set key</button>
        </div>
        <p class="voice-hint">Choose any supported keyboard key or modifier combination.</p>
      </div>
      <div id="threshold-row" hidden>
        ${sliderRow({ id: 'voice-threshold', label: 'Activation threshold', min: 2, max: 350, value: 35, shown: '3.5%' })}
      </div>
      <p class="voice-hint">No nearby-speaker list is shown. Audio is controlled privately by the existing proximity bridge.</p>
    </section>
  </div>
  <label class="settings-toggle voice-auto-connect"><input id="voice-auto-connect" type="checkbox" checked> Automatically connect voice after Steam connects</label>`;
