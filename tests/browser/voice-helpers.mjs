// Shared steps of the Voice panel's browser tests.
import { pageWait, waitUntil } from './harness.mjs';

const SETTINGS_KEY = 'tarnwick.voice.settings.v1';
const AUTO_CONNECT_KEY = 'tarnwick.voice.auto-connect.v1';

// Replaces the pages' local storage: the voice settings (an object, or null
// for none) and the auto-connect flag (true, false, or null for none). Set
// from a same-origin page that runs no companion script.
export async function setStored(harness, settings = null, autoConnect = null) {
  const page = await harness.context.newPage();
  try {
    await page.goto(`${harness.pageOrigin}/app-icon.svg`);
    await page.evaluate(([keys, values]) => {
      localStorage.clear();
      if (values.settings !== null) localStorage.setItem(keys.settings, JSON.stringify(values.settings));
      if (values.autoConnect !== null) localStorage.setItem(keys.autoConnect, String(values.autoConnect));
    }, [{ settings: SETTINGS_KEY, autoConnect: AUTO_CONNECT_KEY }, { settings, autoConnect }]);
  } finally {
    await page.close();
  }
}

// Opens a dashboard with the Voice panel shown, once its start-up has got
// past the panel (the first storage load has ended), and by default once the
// first status poll went out. The bridge's call log starts with this page.
export async function openVoicePanel(harness, { linked = false, stored = null, autoConnect = null, waitForPoll = true } = {}) {
  await setStored(harness, stored, autoConnect);
  harness.shell.token = linked ? harness.backend.issueToken() : null;
  harness.shell.calls = [];
  const page = await harness.openPage('main');
  await pageWait(page, () => document.getElementById('storage-status')?.textContent !== ''
    || document.querySelectorAll('#storage-slots .storage-card').length > 0, undefined, 'start-up');
  await page.click('.nav-item[data-panel="voice"]');
  if (waitForPoll) await waitUntil(() => harness.shell.nativeCalls('voice_status').length > 0, { what: 'a status poll' });
  return page;
}

// The state line, detail line, the dot's colour class and the head button.
export function voiceLines(page) {
  return page.evaluate(() => {
    const dot = document.getElementById('voice-state-dot').classList;
    return {
      state: document.getElementById('voice-state').textContent,
      detail: document.getElementById('voice-detail').textContent,
      dot: ['online', 'error'].filter((name) => dot.contains(name)).join(' '),
      button: document.getElementById('voice-connect').textContent,
    };
  });
}
