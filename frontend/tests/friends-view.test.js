import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  friendListMarkup, friendRequestsMarkup, friendStateText, spacedFriendCode,
} from '../src/friends-view.js';

test('each friend status has its text, an unknown one shows itself', () => {
  const cases = [
    ['visible', 'Visible on your map'],
    ['offline', 'Offline'],
    ['invisible', 'Invisible'],
    ['different_species', 'Invisible — playing another species'],
    ['not_spawned', 'Online — no active dinosaur'],
    ['in_lobby', 'in_lobby'],
    ['toString', 'toString'],
    [undefined, ''],
  ];
  for (const [status, text] of cases) assert.equal(friendStateText(status), text, String(status));
});

test('the created code is the first five-digit word of the message, spaced', () => {
  const cases = [
    ['Your friend code is 04217. It expires in 60 seconds.', '0 4 2 1 7'],
    ['Code 12345 (or 67890)', '1 2 3 4 5'],
    ['Code 123456 created', null],
    ['Code A12345 created', null],
    ['No code', null],
    ['', null],
  ];
  for (const [message, shown] of cases) assert.equal(spacedFriendCode(message), shown, message);
});

test('lists show empty texts, and names, codes, refs and states as text', () => {
  assert.equal(friendRequestsMarkup([]), '<p class="friend-empty">No incoming requests.</p>');
  assert.equal(friendListMarkup([]), '<p class="friend-empty">No friends yet. Share a private code with someone you trust.</p>');

  const requests = friendRequestsMarkup([{ name: '<b>Rex</b>', code: 'c"1' }]);
  assert.match(requests, /<strong>&lt;b&gt;Rex&lt;\/b&gt;<\/strong><span>Wants to share same-species map positions<\/span>/);
  assert.match(requests, /data-friend-accept="c&quot;1">Accept</);
  assert.match(requests, /class="secondary" data-friend-decline="c&quot;1">Decline</);

  const friends = friendListMarkup([
    { ref: "r'1", name: 'Ann & Bo', status: 'visible' },
    { ref: 'r2', name: 'Cy', status: 'x" onmouseover="y' },
  ]);
  assert.match(friends, /<i class="friend-state visible"><\/i><div><strong>Ann &amp; Bo<\/strong><span>Visible on your map<\/span><\/div>/);
  assert.match(friends, /data-friend-remove="r&#39;1">Remove</);
  assert.match(friends, /class="friend-state x&quot; onmouseover=&quot;y"/);
  assert.match(friends, /<span>x&quot; onmouseover=&quot;y<\/span>/);
});
