// The Friends panel against the stand-in back end.
import { after, before, beforeEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { pageWait, startHarness, textOf, waitUntil } from './harness.mjs';

let harness;
let page;
let defaultWorld;
before(async () => {
  harness = await startHarness();
  defaultWorld = structuredClone(harness.backend.world);
});
after(async () => { await harness?.stop(); });

beforeEach(async () => {
  await page?.close();
  Object.assign(harness.backend.world, structuredClone(defaultWorld));
  unscriptAllButState();
  harness.backend.clearRequests();
  harness.shell.token = harness.backend.issueToken();
  page = await harness.openPage('main');
  await page.click('.nav-item[data-panel="friends"]');
  await pageWait(page, () => document.querySelectorAll('#friend-list .friend-row').length === 2, undefined, 'friends');
  await waitUntil(() => friendLoads().length >= 1);
  await new Promise((resolve) => setTimeout(resolve, 100));
  harness.backend.clearRequests();
});

// The map's position loop asks for friends too, but only after a state
// answer; with none, every friends request here is the panel's.
function unscriptAllButState() {
  harness.backend.unscript();
  harness.backend.script({ method: 'GET', path: '/companion/state', status: 503, body: { error: 'no state in these tests' } });
}

const friendLoads = () => harness.backend.requests({ method: 'GET', path: '/companion/friends' });
const actions = () => harness.backend.requests({ path: '/companion/friends/action' }).map((r) => r.body);
const status = () => page.evaluate(() => {
  const line = document.getElementById('friend-status');
  return { text: line.textContent, error: line.classList.contains('error') };
});
const statusIs = (text) => pageWait(page, (t) => document.getElementById('friend-status').textContent === t, text, `status "${text}"`);
const rows = (selector) => page.evaluate((s) => [...document.querySelectorAll(s)].map((row) => row.innerText.replace(/\s+/g, ' ').trim()), selector);

test('the panel shows count, visibility, requests and friends with their states', async () => {
  assert.equal(await textOf(page, '#friend-count'), '2 / 5');
  assert.equal(await page.isChecked('#friend-visible'), true);
  assert.deepEqual(await rows('#friend-requests .friend-request'), ['Marrowfang Wants to share same-species map positions Accept Decline']);
  assert.deepEqual(await rows('#friend-list .friend-row'), ['Quillback Visible on your map Remove', 'Saltmarsh Offline Remove']);
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.friend-state')].map((dot) => [dot.className, getComputedStyle(dot).backgroundColor])),
    [['friend-state visible', 'rgb(78, 213, 110)'], ['friend-state offline', 'rgb(119, 119, 119)']]);
  assert.equal(await page.isVisible('#friend-auth-warning'), false);
  assert.equal(await textOf(page, '#friend-code-value'), '— — — — —');
  await harness.screenshot(page, 'dashboard-friends');
});

test('a created code is shown spaced; a redeem code is checked before it is sent', async () => {
  harness.backend.script({ path: '/companion/friends/action', body: { message: 'Share 04217 with your friend; not 123456.' }, times: 1 });
  await page.click('#friend-code');
  await statusIs('Share 04217 with your friend; not 123456.');
  assert.equal(await textOf(page, '#friend-code-value'), '0 4 2 1 7');
  assert.deepEqual(actions(), ['{"action":"code"}']);
  await waitUntil(() => friendLoads().length === 1, { what: 'reload after the action' });

  // set as a value, since typing stops at the field's five characters
  const setField = (value) => page.evaluate((v) => { document.getElementById('friend-code-input').value = v; }, value);
  for (const typed of ['1234', '123456', '12a45', '']) {
    await setField(typed);
    await page.click('#friend-redeem');
    assert.deepEqual(await status(), { text: 'Enter a five-digit friend code.', error: true }, typed);
  }
  assert.equal(actions().length, 1, 'nothing sent for a bad code');

  await setField(' 24680 ');
  await page.click('#friend-redeem');
  await statusIs('Friend request sent to Ridgeback.');
  assert.equal(actions()[1], '{"action":"redeem","code":"24680"}');

  // The same code again is refused by the back end; its message shows as an error.
  await page.click('#friend-redeem');
  await pageWait(page, () => document.getElementById('friend-status').classList.contains('error'), undefined, 'refusal');
  assert.deepEqual(await status(), { text: 'That friend code is not valid or has expired.', error: true });
  assert.equal(await textOf(page, '#friend-code-value'), '0 4 2 1 7', 'a failed action keeps the code');
});

test('requests are accepted and declined, a friend removed, visibility switched', async () => {
  harness.backend.world.friends.incoming.push({ name: 'Dunecrest', code: '27182' });
  await page.click('.nav-item[data-panel="friends"]');
  await pageWait(page, () => document.querySelectorAll('.friend-request').length === 2, undefined, 'two requests');

  await page.click('.friend-request:nth-child(1) button:has-text("Accept")');
  await statusIs('You and Marrowfang are now friends.');
  await pageWait(page, () => document.querySelectorAll('.friend-row').length === 3, undefined, 'three friends');
  assert.equal(await textOf(page, '#friend-count'), '3 / 5');
  assert.deepEqual(await rows('#friend-list .friend-row'), [
    'Quillback Visible on your map Remove', 'Saltmarsh Offline Remove', 'Marrowfang Online — no active dinosaur Remove']);

  await page.click('.friend-request button:has-text("Decline")');
  await statusIs('Declined the request from Dunecrest.');
  await pageWait(page, () => document.querySelector('#friend-requests .friend-empty')?.textContent === 'No incoming requests.');

  await page.click('.friend-row:nth-child(2) button');
  await statusIs('Saltmarsh was removed from your friends.');
  await pageWait(page, () => document.querySelectorAll('.friend-row').length === 2);

  await page.click('#friend-visible');
  await statusIs('You are hidden from friends.');
  assert.equal(await page.isChecked('#friend-visible'), false);
  assert.deepEqual(actions(), [
    '{"action":"accept","code":"31415"}', '{"action":"decline","code":"27182"}',
    '{"action":"remove","ref":"friend-2"}', '{"action":"invisible"}']);

  // A refused switch is put back by the next render.
  harness.backend.script({ path: '/companion/friends/action', status: 500, body: {}, times: 1 });
  await page.click('#friend-visible');
  await statusIs('HTTP 500');
  assert.equal(await page.isChecked('#friend-visible'), true);
  await page.click('.nav-item[data-panel="friends"]');
  await pageWait(page, () => document.getElementById('friend-visible').checked === false, undefined, 'back to the back end value');
});

test('in the smallest dashboard a full list scrolls with the wheel, and its last friend can be removed', async () => {
  // The smallest size the dashboard window allows, with the friend limit reached and requests waiting.
  await page.setViewportSize({ width: 860, height: 600 });
  Object.assign(harness.backend.world.friends, {
    incoming: [{ name: 'Marrowfang', code: '31415' }, { name: 'Dunecrest', code: '27182' }],
    friends: ['Quillback', 'Saltmarsh', 'Ridgeback', 'Fernhollow', 'Ashgrove']
      .map((name, index) => ({ ref: `friend-${index + 1}`, name, status: 'offline' })),
  });
  await page.click('.nav-item[data-panel="friends"]');
  await pageWait(page, () => document.querySelectorAll('#friend-list .friend-row').length === 5, undefined, 'five friends');
  const lastRemove = () => page.evaluate(() => {
    const box = document.querySelector('#friend-list .friend-row:last-child button').getBoundingClientRect();
    return { x: box.x + box.width / 2, y: box.y + box.height / 2, bottom: box.bottom };
  });
  assert.ok((await lastRemove()).bottom > 600, 'the last friend starts below the window');

  // The user's way down: the wheel over the panel, not a script scrolling for them.
  await page.mouse.move(500, 400);
  await page.mouse.wheel(0, 2000);
  const button = await waitUntil(async () => {
    const at = await lastRemove();
    return at.bottom <= 600 ? at : null;
  }, { what: 'the last friend scrolled into the window', timeout: 5000 });
  await page.mouse.click(button.x, button.y);
  await statusIs('Ashgrove was removed from your friends.');
  assert.deepEqual(actions(), ['{"action":"remove","ref":"friend-5"}']);
});

test('markup in names, codes and states shows as text and goes back unchanged', async () => {
  const name = '<img src=x onerror="window.hacked=1">';
  Object.assign(harness.backend.world.friends, {
    incoming: [{ name, code: 'a"b<c' }],
    friends: [{ ref: "r'1&<x>", name: 'Ann & <b>Bo</b>', status: '<i>lobby</i>' }],
  });
  await page.click('.nav-item[data-panel="friends"]');
  await pageWait(page, () => document.querySelector('.friend-request strong')?.textContent.startsWith('<img'), undefined, 'render');
  assert.equal(await textOf(page, '.friend-request strong'), name);
  assert.equal(await textOf(page, '.friend-row strong'), 'Ann & <b>Bo</b>');
  assert.equal(await textOf(page, '.friend-row span'), '<i>lobby</i>');
  assert.equal(await page.evaluate(() => document.querySelectorAll('#panel-friends img, #panel-friends b, #panel-friends i:not(.friend-state)').length), 0);
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.friend-state')).backgroundColor), 'rgb(119, 119, 119)');
  assert.equal(await page.evaluate(() => window.hacked), undefined);

  harness.backend.script({ path: '/companion/friends/action', body: { message: 'Welcome <b>friend</b> & co' }, times: 1 });
  await page.click('.friend-request button:has-text("Accept")');
  await statusIs('Welcome <b>friend</b> & co');
  harness.backend.script({ path: '/companion/friends/action', status: 409, body: { message: '<img src=x onerror="window.hacked=2">' }, times: 1 });
  await page.click('.friend-row button');
  await statusIs('<img src=x onerror="window.hacked=2">');
  assert.equal(await page.evaluate(() => document.querySelectorAll('#friend-status *').length), 0);
  await waitUntil(() => actions().length === 2, { what: 'two actions' });
  assert.deepEqual(actions().map((body) => JSON.parse(body)), [
    { action: 'accept', code: 'a"b<c' }, { action: 'remove', ref: "r'1&<x>" }]);
});

test('a load under way is not doubled; an empty answer shows the empty texts', async () => {
  Object.assign(harness.backend.world.friends, { incoming: [], friends: [] });
  harness.backend.script({ method: 'GET', path: '/companion/friends', delay: 400, times: 1,
    body: { count: 0, limit: 5, visible: false, incoming: [], friends: [] } });
  await page.click('.nav-item[data-panel="friends"]');
  await page.click('.nav-item[data-panel="friends"]');
  await pageWait(page, () => document.getElementById('friend-count').textContent === '0 / 5', undefined, 'render');
  assert.equal(friendLoads().length, 1);
  assert.equal(await textOf(page, '#friend-requests'), 'No incoming requests.');
  assert.equal(await textOf(page, '#friend-list'), 'No friends yet. Share a private code with someone you trust.');
  assert.equal(await page.isChecked('#friend-visible'), false);
});

test('an answer without figures keeps the ones shown; the lists are rebuilt only when they change', async () => {
  const answer = (fields) => ({ incoming: [], friends: [{ ref: 'f-1', name: 'Quill', status: 'offline' }], ...fields });
  const cases = [
    { fields: { count: 3, limit: 6 }, shown: '3 / 6' },
    { fields: {}, shown: '3 / 6' },
    { fields: { count: 1 }, shown: '1 / 6' },
    { fields: { count: 'two', limit: null }, shown: '1 / 6' },
    { fields: { count: 0, limit: 5 }, shown: '0 / 5' },
  ];
  // Each answer flips the visibility, which tells when it has been painted.
  let visible = await page.isChecked('#friend-visible');
  for (const { fields, shown } of cases) {
    visible = !visible;
    unscriptAllButState();
    harness.backend.script({ method: 'GET', path: '/companion/friends', body: answer({ ...fields, visible }), times: 1 });
    await page.click('.nav-item[data-panel="friends"]');
    await pageWait(page, (v) => document.getElementById('friend-visible').checked === v, visible, 'answer painted');
    assert.equal(await textOf(page, '#friend-count'), shown, JSON.stringify(fields));
  }
  // Same list again: the row (and its button's handler) stays as it was.
  unscriptAllButState();
  harness.backend.script({ method: 'GET', path: '/companion/friends', body: answer({ count: 0, limit: 5, visible }) });
  // (marked by a property: an attribute would itself change the list's markup)
  await page.evaluate(() => { document.querySelector('#friend-list .friend-row').seenBefore = true; });
  await page.click('.nav-item[data-panel="friends"]');
  await waitUntil(() => friendLoads().length >= cases.length + 1, { what: 'another load' });
  await new Promise((resolve) => setTimeout(resolve, 200));
  assert.equal(await page.evaluate(() => document.querySelector('#friend-list .friend-row').seenBefore), true);
  await page.click('#friend-list [data-friend-remove]');
  await waitUntil(() => actions().length === 1, { what: 'remove sent' });
  assert.deepEqual(JSON.parse(actions()[0]), { action: 'remove', ref: 'f-1' });
});

test('without a linked account the code controls are off and actions are refused without traffic', async () => {
  await page.close();
  harness.shell.token = null;
  harness.backend.clearRequests();
  page = await harness.openPage('main');
  await page.click('.nav-item[data-panel="friends"]');
  await pageWait(page, () => document.getElementById('friend-code').disabled, undefined, 'disabled');
  assert.equal(await page.isVisible('#friend-auth-warning'), true);
  assert.equal(await textOf(page, '#friend-count'), '0 / 5');
  assert.equal(await textOf(page, '#friend-requests'), '');
  assert.equal(await textOf(page, '#friend-list'), '');
  await page.click('#friend-visible');
  await statusIs('Log into Steam through Companion before using Friends.');
  assert.equal((await status()).error, true);
  assert.deepEqual(harness.backend.requests(), []);
});
