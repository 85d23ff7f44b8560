// The Friends panel: friend codes, requests, the friend list and visibility.
import { getFriends, isConnected, sendFriendAction } from './api.js';
import { byId, setMarkup, setProperty, setText, statusLine } from './dom.js';
import { fiveDigitCode } from './codes.js';
import { friendCountText, friendListMarkup, friendRequestsMarkup, spacedFriendCode } from './friends-view.js';
import { errorText } from './text.js';

let friendsLoadInProgress = false;

export const setFriendStatus = statusLine('friend-status');

export function initFriendsPanel() {
  byId('friend-code').addEventListener('click', () => runFriendAction('code'));
  byId('friend-redeem').addEventListener('click', () => {
    const code = fiveDigitCode(byId('friend-code-input').value);
    if (code === null) {
      setFriendStatus('Enter a five-digit friend code.', true);
      return;
    }
    runFriendAction('redeem', code);
  });
  const visible = byId('friend-visible');
  visible.addEventListener('change', () => runFriendAction(visible.checked ? 'visible' : 'invisible'));
  isConnected().then(setFriendsLinked, () => setFriendsLinked(false));
  loadFriends();
}

export function setFriendsLinked(linked) {
  for (const id of ['friend-code', 'friend-redeem', 'friend-code-input']) setProperty(byId(id), 'disabled', !linked);
  setProperty(byId('friend-auth-warning'), 'hidden', Boolean(linked));
}

export async function loadFriends() {
  if (friendsLoadInProgress) return;
  friendsLoadInProgress = true;
  try {
    if (!(await isConnected())) return;
    renderFriends(await getFriends());
  } catch (error) {
    setFriendStatus(errorText(error), true);
  } finally {
    friendsLoadInProgress = false;
  }
}

function wireRowButtons(list, attribute, action) {
  for (const button of list.querySelectorAll(`[${attribute}]`)) {
    button.addEventListener('click', () => runFriendAction(action, button.getAttribute(attribute)));
  }
}

// The live-position loop hands every friends answer here (every 2 s), so
// only what changed is written; rebuilt lists get their buttons' handlers anew.
export function renderFriends(answer) {
  const view = answer ?? {};
  const count = byId('friend-count');
  if (count) setText(count, friendCountText(view, count.textContent));
  setProperty(byId('friend-visible'), 'checked', view.visible === true);
  const requests = byId('friend-requests');
  if (setMarkup(requests, friendRequestsMarkup(view.incoming))) {
    wireRowButtons(requests, 'data-friend-accept', 'accept');
    wireRowButtons(requests, 'data-friend-decline', 'decline');
  }
  const list = byId('friend-list');
  if (setMarkup(list, friendListMarkup(view.friends))) wireRowButtons(list, 'data-friend-remove', 'remove');
}

export async function runFriendAction(action, value) {
  try {
    if (!(await isConnected())) {
      setFriendStatus('Log into Steam through Companion before using Friends.', true);
      return;
    }
    const answer = await sendFriendAction(action, value);
    const message = String(answer.message ?? '');
    setFriendStatus(message);
    if (action === 'code') {
      const spaced = spacedFriendCode(message);
      if (spaced) byId('friend-code-value').textContent = spaced;
    }
    await loadFriends();
  } catch (error) {
    setFriendStatus(errorText(error), true);
  }
}
