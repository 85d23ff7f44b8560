// The Voice panel's state and the work behind its controls: saving settings
// and pushing them to the native side one after another, the binding, and
// starting, stopping and restarting voice. No DOM here: storage, the native
// command bridge, the back end, timers and what the panel shows are handed in.
import {
  TEXTS, VOICE_SETTINGS_KEY, bindingToSend, loadVoiceSettings, nativeSettings, statusMeansRunning,
  statusView, storedSettingsText,
} from './voice-view.js';
import { errorText, fullErrorText } from './text.js';

// Slider drags are pushed once they pause this long.
export const SETTINGS_PUSH_DELAY_MS = 45;

/**
 * world: {
 *   storage        local storage (getItem, setItem)
 *   invoke         (command, args) -> Promise, the native command bridge
 *   enrollVoice    () -> Promise of the voice credentials
 *   isConnected    () -> Promise<boolean>
 *   showMessage    (text, error) the panel's detail line
 *   showButton     (face) "off", "connecting" or "running" (BUTTON_FACES)
 *   setTimeout, clearTimeout
 * }
 */
export function createVoiceControl(world) {
  let voiceRunning = false;
  let voiceBusy = false;
  let settingsPushTimer = null;
  let settingsPushChain = Promise.resolve();
  let pendingReconnect = false;
  let pendingRebind = false;

  const loadSettings = () => loadVoiceSettings(world.storage);

  async function pushPttBinding(settings) {
    try {
      await world.invoke('voice_set_ptt_binding', { shortcut: bindingToSend(settings) });
    } catch (error) {
      world.showMessage(`${TEXTS.bindingRefused}${fullErrorText(error)}`, true);
    }
  }

  // One push. Reads the settings again, so a push scheduled by an older save
  // still sends the newest values.
  async function pushStep(reconnect, rebind) {
    const settings = loadSettings();
    try {
      await world.invoke('voice_set_settings', { settings: nativeSettings(settings) });
    } catch {
      return;
    }
    if (rebind) await pushPttBinding(settings);
    if (reconnect && voiceRunning) await restartVoice();
  }

  function firePush() {
    settingsPushTimer = null;
    const reconnect = pendingReconnect;
    const rebind = pendingRebind;
    pendingReconnect = false;
    pendingRebind = false;
    settingsPushChain = settingsPushChain.catch(() => {}).then(() => pushStep(reconnect, rebind));
    // A failed last step has nobody after it to take its failure.
    settingsPushChain.catch(() => {});
  }

  function saveVoiceSettings(settings, reconnect = false, rebind = false) {
    world.storage.setItem(VOICE_SETTINGS_KEY, storedSettingsText(settings));
    if (reconnect) pendingReconnect = true;
    if (rebind) pendingRebind = true;
    if (settingsPushTimer !== null) world.clearTimeout(settingsPushTimer);
    settingsPushTimer = world.setTimeout(firePush, reconnect || rebind ? 0 : SETTINGS_PUSH_DELAY_MS);
  }

  async function startVoice() {
    if (voiceBusy || voiceRunning) return;
    // Busy from here on: the linked check waits for the token store, and a
    // second click meanwhile must not start a second connection.
    voiceBusy = true;
    try {
      if (!(await world.isConnected())) {
        world.showMessage(TEXTS.notLinked, true);
        return;
      }
      world.showButton('connecting');
      const credentials = await world.enrollVoice();
      await world.invoke('voice_connect', { credentials });
      voiceRunning = true;
      world.showMessage(TEXTS.opening, false);
    } catch (error) {
      voiceRunning = false;
      world.showMessage(errorText(error), true);
    } finally {
      voiceBusy = false;
      world.showButton(voiceRunning ? 'running' : 'off');
    }
  }

  // Whatever the native side answers, the panel shows voice as off; a
  // rejection still reaches the caller.
  async function stopVoice() {
    if (voiceBusy) return;
    voiceBusy = true;
    try {
      await world.invoke('voice_disconnect');
    } finally {
      voiceRunning = false;
      voiceBusy = false;
      world.showButton('off');
      world.showMessage(TEXTS.off, false);
    }
  }

  async function restartVoice() {
    await stopVoice();
    await startVoice();
  }

  // The head button.
  function toggleVoice() {
    return voiceRunning ? stopVoice() : startVoice();
  }

  // A status answer: what to show, and the button's face unless a start or
  // stop owns it.
  function statusAnswered(status) {
    voiceRunning = statusMeansRunning(status);
    return { ...statusView(status), button: voiceBusy ? null : (voiceRunning ? 'running' : 'off') };
  }

  return {
    loadSettings,
    saveVoiceSettings,
    pushPttBinding,
    startVoice,
    stopVoice,
    restartVoice,
    toggleVoice,
    statusAnswered,
    get voiceRunning() { return voiceRunning; },
    get voiceBusy() { return voiceBusy; },
  };
}
