// The connection state in the top bar, device pairing and Disconnect.
//
// Linking and unlinking reach other parts of the dashboard (storage, voice,
// Prime) only through named call points: frame.js registers their functions
// in the order they must run, so this module imports no panel that itself
// paints the connection.
import { checkPair, clearToken, isConnected, startPair } from './api.js';
import { byId, setText, sleep } from './dom.js';
import { setFriendsLinked } from './friends.js';
import { openUrl } from './shell.js';
import { asSentence, errorText, fullErrorText } from './text.js';

const PAIRING_POLL_MS = 1500;
const PAIRING_LIMIT_MS = 600000;

// Each call point, where it stands and whether its functions are awaited in
// turn ("await") or only started, in registration order ("start").
const CALL_POINTS = {
  // Disconnect, before the token is deleted.
  unlinking: 'start',
  // Disconnect, once the token is deleted and the top bar repainted.
  unlinked: 'start',
  // A pairing approved, once the top bar shows the linked account.
  paired: 'await',
  // The button's work failed; the function gets the text for the user.
  failed: 'start',
};

const hooks = new Map(Object.keys(CALL_POINTS).map((point) => [point, []]));

let pairingInProgress = false;

// Registers a function at a call point; functions run in the order they were
// registered.
export function onConnection(point, fn) {
  const list = hooks.get(point);
  if (!list) throw new Error(`Unknown connection call point: ${point}`);
  list.push(fn);
}

// A failing function is logged and the rest still run: a broken panel must
// not keep the account linked or a pairing from ending.
function logHookFailure(point, error) {
  console.error(`A connection hook (${point}) failed`, error);
}

async function runHooks(point, ...args) {
  for (const fn of hooks.get(point)) {
    if (CALL_POINTS[point] === 'await') {
      try {
        await fn(...args);
      } catch (error) {
        logHookFailure(point, error);
      }
      continue;
    }
    try {
      Promise.resolve(fn(...args)).catch((error) => logHookFailure(point, error));
    } catch (error) {
      logHookFailure(point, error);
    }
  }
}

// Paints the connection state into whatever parts of it this view has.
export function paintConnection(linked, live = false) {
  for (const dot of document.querySelectorAll('.connection-dot')) {
    dot.classList.toggle('online', Boolean(linked && live));
  }
  setText(byId('connection-label'), linked ? (live ? 'Live in game' : 'Steam connected') : 'Not connected');
  if (!pairingInProgress) setText(byId('connect-button'), linked ? 'Disconnect' : 'Connect Steam');
  setFriendsLinked(linked);
}

export function wireConnectButton() {
  byId('connect-button').addEventListener('click', async () => {
    if (pairingInProgress) return;
    try {
      if (await isConnected()) await disconnect();
      else await startPairing();
    } catch (error) {
      showConnectionProblem(error);
    }
  });
}

// A failure of the store that keeps the login (a locked keyring) is not "no
// account": it shows where pairing failures show, and nothing is unlinked.
export function showConnectionProblem(error) {
  showPairingNote(errorText(error));
  runHooks('failed', errorText(error));
}

async function disconnect() {
  runHooks('unlinking');
  await clearToken();
  paintConnection(false, false);
  runHooks('unlinked');
}

async function waitForApproval(pairing) {
  const deadline = Date.now() + PAIRING_LIMIT_MS;
  while (Date.now() < deadline) {
    await sleep(PAIRING_POLL_MS);
    if (await checkPair(pairing.pair_id, pairing.device_secret)) return;
  }
  throw new Error('Pairing expired');
}

// The top bar's line under the connect button: where the user clicked, a
// pairing failure is shown too, and an approval page that could not be opened
// is given as an address to open by hand. Empty text hides it.
function showPairingNote(text, address = null) {
  const note = byId('pairing-note');
  if (!note) return;
  note.replaceChildren(address ? asSentence(text) : text);
  if (address) {
    const shown = document.createElement('span');
    shown.className = 'pairing-address';
    shown.textContent = address;
    note.append(' Open ', shown, ' in a browser to approve.');
  }
  note.hidden = text === '';
}

const isWebAddress = (url) => {
  try {
    return ['http:', 'https:'].includes(new URL(url).protocol);
  } catch {
    return false;
  }
};

// A machine without a default browser cannot open the approval page; the
// user can still open its address by hand, so the pairing goes on polling.
// An address that is not a web page is never offered: that ends the pairing.
async function openApprovalPage(url) {
  try {
    await openUrl(url);
  } catch (error) {
    if (!isWebAddress(url)) throw error;
    const text = fullErrorText(error);
    runHooks('failed', text);
    showPairingNote(text, url);
  }
}

export async function startPairing() {
  if (pairingInProgress) return;
  pairingInProgress = true;
  const button = byId('connect-button');
  showPairingNote('');
  try {
    const pairing = await startPair();
    button.textContent = `Approve ${pairing.code}`;
    await openApprovalPage(pairing.verification_url);
    await waitForApproval(pairing);
    showPairingNote('');
    paintConnection(true, false);
    button.textContent = 'Disconnect';
    await runHooks('paired');
  } catch (error) {
    button.textContent = 'Connect Steam';
    const text = fullErrorText(error);
    showPairingNote(text);
    runHooks('failed', text);
  } finally {
    pairingInProgress = false;
  }
}
