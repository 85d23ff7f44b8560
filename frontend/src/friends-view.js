// Markup and small decisions of the Friends panel. No DOM here.
import { escapeHtml } from './text.js';

export const friendsPanelMarkup = `
  <div class="section-head">
    <div>
      <h1>Friends</h1>
      <p>Private, mutual map sharing for same-species friends.</p>
    </div>
    <span id="friend-count" class="friend-count">0 / 5</span>
  </div>
  <div class="privacy-banner">
    <div>
      <strong>Privacy first</strong>
      <p>There is no public player list. Positions are shared only after both players accept, and only while playing the same species.</p>
    </div>
    <label><input id="friend-visible" type="checkbox" checked> Visible to friends</label>
  </div>
  <section class="friend-code-card">
    <div>
      <h2>Add a friend</h2>
      <p>Create a private code, share it directly, then have your friend enter it. Codes expire after 60 seconds.</p>
      <p id="friend-auth-warning" class="friend-auth-warning">Log into Steam through Companion before sending a friend request.</p>
    </div>
    <div class="friend-code-actions">
      <button id="friend-code" type="button" disabled>Create code</button>
      <strong id="friend-code-value">— — — — —</strong>
      <div class="friend-redeem-row">
        <input id="friend-code-input" class="code-field" type="text" inputmode="numeric" maxlength="5" placeholder="12345" aria-label="Friend code" disabled>
        <button id="friend-redeem" type="button" disabled>Send request</button>
      </div>
    </div>
  </section>
  <div id="friend-status" class="inline-status"></div>
  <section>
    <h2>Requests</h2>
    <div id="friend-requests" class="friend-request-list"></div>
  </section>
  <section>
    <h2>Your friends</h2>
    <div id="friend-list" class="friend-list"></div>
  </section>`;

const STATE_TEXTS = {
  visible: 'Visible on your map',
  offline: 'Offline',
  invisible: 'Invisible',
  different_species: 'Invisible — playing another species',
  not_spawned: 'Online — no active dinosaur',
};

export function friendStateText(status) {
  return Object.hasOwn(STATE_TEXTS, status) ? STATE_TEXTS[status] : String(status ?? '');
}

export function friendRequestsMarkup(incoming) {
  const requests = Array.isArray(incoming) ? incoming : [];
  if (requests.length === 0) return '<p class="friend-empty">No incoming requests.</p>';
  return requests.map((request) => '<article class="friend-request">'
    + `<div><strong>${escapeHtml(request.name)}</strong><span>Wants to share same-species map positions</span></div>`
    + `<div><button type="button" data-friend-accept="${escapeHtml(request.code)}">Accept</button>`
    + `<button type="button" class="secondary" data-friend-decline="${escapeHtml(request.code)}">Decline</button></div>`
    + '</article>').join('');
}

export function friendListMarkup(friends) {
  const list = Array.isArray(friends) ? friends : [];
  if (list.length === 0) {
    return '<p class="friend-empty">No friends yet. Share a private code with someone you trust.</p>';
  }
  return list.map((friend) => '<article class="friend-row">'
    + `<i class="friend-state ${escapeHtml(friend.status)}"></i>`
    + `<div><strong>${escapeHtml(friend.name)}</strong><span>${escapeHtml(friendStateText(friend.status))}</span></div>`
    + `<button type="button" class="secondary" data-friend-remove="${escapeHtml(friend.ref)}">Remove</button>`
    + '</article>').join('');
}

// The first five-digit word of a "code" answer's message, spaced for reading
// ("1 2 3 4 5"); null when the message holds none.
export function spacedFriendCode(message) {
  const match = /(?<![0-9A-Za-z_])[0-9]{5}(?![0-9A-Za-z_])/.exec(String(message ?? ''));
  return match ? match[0].split('').join(' ') : null;
}
