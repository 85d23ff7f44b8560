// The Friends panel: friend codes, requests, the friend list and visibility.
import { getFriends, isConnected, sendFriendAction } from './api.js';
import { byId, statusLine } from './dom.js';
import { fiveDigitCode } from './codes.js';
import { friendListMarkup, friendRequestsMarkup, spacedFriendCode } from './friends-view.js';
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
  for (const id of ['friend-code', 'friend-redeem', 'friend-code-input']) {
    const control = byId(id);
    if (control) control.disabled = !linked;
  }
  const warning = byId('friend-auth-warning');
  if (warning) warning.hidden = Boolean(linked);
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

export function renderFriends(view) {
  const count = byId('friend-count');
  if (count) count.textContent = `${view.count} / ${view.limit}`;
  const visible = byId('friend-visible');
  if (visible) visible.checked = view.visible === true;
  const requests = byId('friend-requests');
  if (requests) {
    requests.innerHTML = friendRequestsMarkup(view.incoming);
    wireRowButtons(requests, 'data-friend-accept', 'accept');
    wireRowButtons(requests, 'data-friend-decline', 'decline');
  }
  const list = byId('friend-list');
  if (list) {
    list.innerHTML = friendListMarkup(view.friends);
    wireRowButtons(list, 'data-friend-remove', 'remove');
  }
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
