// The Prime tracker: the dashboard's panel and the overlay window's view,
// both painted by renderPrime from one answer and each polled by its window.
import { getPrime, isConnected } from './api.js';
import { openChannels } from './channels.js';
import { byId, setMarkup, setStyle, setText, statusLine } from './dom.js';
import {
  INACTIVE_PRIME, PRIME_OVERLAY_KEY, PRIME_POLL_MS, dashboardPrime, overlayPrime, primeProgressOf, storedOverlayFlag,
} from './prime-view.js';
import { invoke } from './shell.js';
import { errorText } from './text.js';
import './prime.css';

let primeRefreshBusy = false;

const setPrimeStatus = statusLine('prime-status');

function paintOverlay(progress) {
  const score = byId('prime-overlay-score');
  const content = byId('prime-overlay-content');
  if (!score || !content) return;
  const view = overlayPrime(progress);
  setText(score, view.score);
  score.classList.toggle('eligible', view.eligible);
  setMarkup(content, view.contentMarkup);
}

function paintDashboard(progress) {
  const list = byId('prime-condition-list');
  if (!list) return;
  const view = dashboardPrime(progress);
  setText(byId('prime-species'), view.species);
  setText(byId('prime-growth'), view.growth);
  setText(byId('prime-score'), view.score);
  const verdict = byId('prime-eligibility');
  setText(verdict, view.verdict);
  verdict.classList.toggle('eligible', view.eligible);
  const fill = byId('prime-progress-fill');
  setStyle(fill, 'width', `${view.fillPercent}%`);
  fill.classList.toggle('eligible', view.eligible);
  setMarkup(list, view.cardsMarkup);
}

/** Paints whichever of the two views this window has. */
export function renderPrime(answer) {
  const progress = primeProgressOf(answer);
  paintOverlay(progress);
  paintDashboard(progress);
}

/**
 * Loads the progress once and paints it. A call while a load is under way is
 * dropped, not queued; without a linked account nothing is requested.
 */
export async function refreshPrime() {
  if (primeRefreshBusy) return;
  primeRefreshBusy = true;
  try {
    if (!(await isConnected())) {
      renderPrime(INACTIVE_PRIME);
      return;
    }
    const answer = await getPrime();
    // Unlinked while the answer was on its way (Disconnect, or a 401 to
    // another request): a stale answer must not paint a live dinosaur.
    renderPrime((await isConnected()) ? answer : INACTIVE_PRIME);
    setPrimeStatus('');
  } catch (error) {
    renderPrime(INACTIVE_PRIME);
    // In the error colour: the line's ordinary green reads as "all is well".
    setPrimeStatus(errorText(error), true);
  } finally {
    primeRefreshBusy = false;
  }
}

/**
 * Stores the overlay choice, tells the other windows, and hands it to the
 * native side, which shows the overlay only while the game is in front. The
 * command is not waited for: its failure leaves the choice as it is.
 */
export function setPrimeOverlayFlag(flag, { storage = globalThis.localStorage } = {}) {
  storage.setItem(PRIME_OVERLAY_KEY, flag ? 'true' : 'false');
  openChannels().primeSettings.postMessage({ type: 'enabled', enabled: flag });
  invoke('set_prime_overlay_enabled', { enabled: flag })
    .catch((error) => console.warn('The Prime overlay choice was not taken', error));
}

/**
 * Dashboard: shows the stored overlay choice, sends it once and on every
 * change, wires "Refresh". Every window that calls it: one load at once,
 * then one every 2 s for the life of the page.
 */
export function initPrimeViews({ storage = globalThis.localStorage } = {}) {
  const box = byId('prime-overlay-enabled');
  if (box) {
    box.checked = storedOverlayFlag(storage);
    box.addEventListener('change', () => setPrimeOverlayFlag(box.checked, { storage }));
    setPrimeOverlayFlag(box.checked, { storage });
    byId('refresh-prime').addEventListener('click', () => refreshPrime());
  }
  refreshPrime();
  setInterval(refreshPrime, PRIME_POLL_MS);
}
