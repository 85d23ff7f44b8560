// The Storage panel: slot cards, store and restore, and the reward box.
import { acceptedActionId, followAction } from './actions.js';
import { claimStorage, getActionStatus, getStorage, isConnected, sendSlotAction } from './api.js';
import { paintConnection } from './connection.js';
import { byId, confirmDialog, sleep, statusLine } from './dom.js';
import { rewardCardsMarkup, slotActionQuestions, slotCardsMarkup, slotIsStored } from './storage-view.js';
import { errorText } from './text.js';

const ACTION_POLL_MS = 500;
const ACTION_LIMIT_MS = 12000;
const RELOADS_AFTER_ACTION_MS = [1000, 3500, 8000];
const CLAIM_POLL_MS = 750;
const CLAIM_LIMIT_MS = 30000;
const WATCH_POLL_MS = 2000;
const WATCH_LIMIT_MS = 90000;

export const setStorageStatus = statusLine('storage-status');

export function renderStorage(view) {
  const slots = Array.isArray(view?.slots) ? view.slots : [];
  const inbox = Array.isArray(view?.inbox) ? view.inbox : [];
  const grid = byId('storage-slots');
  grid.innerHTML = slotCardsMarkup(slots);
  for (const button of grid.querySelectorAll('[data-slot-index]')) {
    const slot = slots[Number(button.dataset.slotIndex)];
    button.addEventListener('click', () => runSlotAction(button.dataset.slotAction, slot.slot));
  }
  const rewards = byId('reward-items');
  rewards.innerHTML = rewardCardsMarkup(inbox);
  for (const button of rewards.querySelectorAll('[data-reward-index]')) {
    const reward = inbox[Number(button.dataset.rewardIndex)];
    button.addEventListener('click', () => claimReward(String(reward.id)));
  }
}

export async function loadStorage() {
  try {
    if (!(await isConnected())) {
      setStorageStatus('Connect your Steam account to view Storage.');
      return;
    }
    renderStorage(await getStorage());
    setStorageStatus('');
  } catch (error) {
    setStorageStatus(errorText(error), true);
    paintConnection(await isConnected().catch(() => false), false);
  }
}

const DELIVERED_TEXT = 'Action delivered. Watch the private in-game chat for the final result.';

// Follows an accepted action until it is delivered, fails, or the time is up.
async function followSlotAction(actionId) {
  const delivered = await followAction(actionId, {
    getActionStatus,
    decide: (status) => (status.status === 'dispatched' ? true : undefined),
    pollMs: ACTION_POLL_MS,
    limitMs: ACTION_LIMIT_MS,
  });
  if (delivered) setStorageStatus(DELIVERED_TEXT);
}

export async function runSlotAction(action, slot) {
  const question = slotActionQuestions[action](slot);
  if (!(await confirmDialog(question.title, question.text))) return;
  setStorageStatus('Sending one-time action to the live game server…');
  try {
    await followSlotAction(acceptedActionId(await sendSlotAction(action, slot)));
    for (const delay of RELOADS_AFTER_ACTION_MS) setTimeout(loadStorage, delay);
  } catch (error) {
    setStorageStatus(errorText(error), true);
  }
}

function slotNumberOf(claim) {
  const n = claim?.slot?.slot;
  if (typeof n !== 'number' || !Number.isFinite(n)) {
    throw new Error('The back end accepted the reward without naming its storage slot.');
  }
  return n;
}

export async function claimReward(rewardId) {
  try {
    const n = slotNumberOf(await claimStorage(rewardId));
    setStorageStatus(`Reward accepted. Synchronizing storage slot ${n}…`);
    const deadline = Date.now() + CLAIM_LIMIT_MS;
    while (Date.now() < deadline) {
      const view = await getStorage();
      renderStorage(view);
      if (slotIsStored(view, n)) {
        setStorageStatus(`Reward ready in storage slot ${n}.`);
        return;
      }
      await sleep(CLAIM_POLL_MS);
    }
    setStorageStatus(`Storage slot ${n} is still synchronizing. Companion will keep checking automatically.`);
    await watchRewardSlot(n);
  } catch (error) {
    setStorageStatus(errorText(error), true);
  }
}

export async function watchRewardSlot(n) {
  const deadline = Date.now() + WATCH_LIMIT_MS;
  while (Date.now() < deadline) {
    await sleep(WATCH_POLL_MS);
    try {
      const view = await getStorage();
      renderStorage(view);
      if (slotIsStored(view, n)) {
        setStorageStatus(`Reward ready in storage slot ${n}.`);
        return;
      }
    } catch {
      // a failed load here is retried at the next round
    }
  }
  setStorageStatus(`Storage slot ${n} is taking unusually long to synchronize. Use Refresh to check its current state.`, true);
}
