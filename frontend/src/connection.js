// The connection state in the top bar, device pairing and Disconnect.
import { checkPair, clearToken, isConnected, startPair } from './api.js';
import { byId, sleep } from './dom.js';
import { setFriendsLinked } from './friends.js';
import { openUrl } from './shell.js';
import { loadStorage, setStorageStatus } from './storage.js';
import { errorText, fullErrorText } from './text.js';

const PAIRING_POLL_MS = 1500;
const PAIRING_LIMIT_MS = 600000;

let pairingInProgress = false;

// Paints the connection state into whatever parts of it this view has.
export function paintConnection(linked, live = false) {
  for (const dot of document.querySelectorAll('.connection-dot')) {
    dot.classList.toggle('online', Boolean(linked && live));
  }
  const label = byId('connection-label');
  if (label) {
    label.textContent = linked ? (live ? 'Live in game' : 'Steam connected') : 'Not connected';
  }
  const button = byId('connect-button');
  if (button && !pairingInProgress) button.textContent = linked ? 'Disconnect' : 'Connect Steam';
  setFriendsLinked(linked);
}

export function wireConnectButton() {
  byId('connect-button').addEventListener('click', async () => {
    if (pairingInProgress) return;
    try {
      if (await isConnected()) await disconnect();
      else await startPairing();
    } catch (error) {
      setStorageStatus(errorText(error), true);
    }
  });
}

async function disconnect() {
  await clearToken();
  paintConnection(false, false);
  loadStorage();
}

async function waitForApproval(pairing) {
  const deadline = Date.now() + PAIRING_LIMIT_MS;
  while (Date.now() < deadline) {
    await sleep(PAIRING_POLL_MS);
    if (await checkPair(pairing.pair_id, pairing.device_secret)) return;
  }
  throw new Error('Pairing expired');
}

export async function startPairing() {
  if (pairingInProgress) return;
  pairingInProgress = true;
  const button = byId('connect-button');
  try {
    const pairing = await startPair();
    button.textContent = `Approve ${pairing.code}`;
    await openUrl(pairing.verification_url);
    await waitForApproval(pairing);
    paintConnection(true, false);
    button.textContent = 'Disconnect';
    await loadStorage();
  } catch (error) {
    button.textContent = 'Connect Steam';
    setStorageStatus(fullErrorText(error), true);
  } finally {
    pairingInProgress = false;
  }
}
