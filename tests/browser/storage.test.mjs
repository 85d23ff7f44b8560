// The Storage panel against the stand-in back end: store and restore with
// confirmation, their polling and reloads, the reward claim, and markup in
// answers shown as text. Fake clock, flowing in real time, jumped where the
// panel waits long.
import { after, before, beforeEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { pageWait, pauseClockSoon, startHarness, textOf, waitUntil } from './harness.mjs';

let harness;
let page;
let defaultWorld;
before(async () => {
  harness = await startHarness({ fakeClock: true });
  defaultWorld = structuredClone(harness.backend.world);
});
after(async () => { await harness?.stop(); });

beforeEach(async () => {
  await page?.close();
  Object.assign(harness.backend.world, structuredClone(defaultWorld));
  harness.backend.unscript();
  harness.shell.token = harness.backend.issueToken();
  harness.backend.clearRequests();
  page = await harness.openPage('main');
  await page.click('.nav-item[data-panel="storage"]');
  // the start-up load and the one of the selection
  await waitUntil(() => storageLoads().length === 2, { what: 'start-up loads' });
  await pageWait(page, () => document.querySelectorAll('#storage-slots .storage-card').length === 3, undefined, 'slots');
  await new Promise((resolve) => setTimeout(resolve, 100));
  harness.backend.clearRequests();
});

const status = () => page.evaluate(() => {
  const line = document.getElementById('storage-status');
  return { text: line.textContent, error: line.classList.contains('error') };
});
const cards = () => page.evaluate(() => [...document.querySelectorAll('#storage-slots .storage-card')]
  .map((card) => `${card.className.replace('storage-card ', '')}: ${card.querySelector('h2').textContent}`));
const actionPosts = () => harness.backend.requests({ method: 'POST', path: '/companion/action' });
const storageLoads = () => harness.backend.requests({ method: 'GET', path: '/companion/storage' });
const statusIs = (text) => pageWait(page, (t) => document.getElementById('storage-status').textContent === t, text, `status "${text}"`);

test('store: confirmation, pending then stored, the delivered text and three reloads', async () => {
  harness.backend.world.actionOutcome = { status: 'dispatched', afterPolls: 3, result_text: '' };
  await page.click('.storage-card:nth-child(2) button');
  assert.equal(await page.isVisible('#dialog'), true);
  assert.equal(await textOf(page, '#dialog-title'), 'Store and slay this dinosaur?');
  assert.equal(await textOf(page, '#dialog-copy'),
    'This captures your current dinosaur into slot 2. After the capture succeeds, the server kills that dinosaur. The kill cannot be undone.');
  await harness.screenshot(page, 'dialog-store');
  await page.evaluate(() => {
    const line = document.getElementById('storage-status');
    new MutationObserver(() => {
      if (line.textContent.startsWith('Action delivered') && window.deliveredAt === undefined) window.deliveredAt = Date.now();
    }).observe(line, { childList: true, characterData: true, subtree: true });
  });
  await page.click('#dialog-confirm');
  assert.equal(await page.isVisible('#dialog'), false);
  await waitUntil(() => actionPosts().length === 1, { what: 'action' });
  assert.equal(actionPosts()[0].body, '{"action":"store","slot":2}');
  assert.equal(actionPosts()[0].contentType, 'application/json');
  assert.equal(await textOf(page, '#storage-status'), 'Sending one-time action to the live game server…');

  await page.click('#refresh-storage');
  await pageWait(page, () => document.querySelector('.storage-card:nth-child(2)').classList.contains('pending'), undefined, 'pending');
  assert.deepEqual(await cards(), ['stored: Tenontosaurus', 'pending: Synchronizing', 'empty: Empty slot']);
  assert.equal(await page.evaluate(() => document.querySelector('.storage-card:nth-child(2) button').disabled), true);

  await statusIs('Action delivered. Watch the private in-game chat for the final result.');
  assert.equal(harness.backend.requests({ path: '/companion/action/status' }).length, 3);
  // Stop the page's clock and step it from the moment the action was delivered.
  const deliveredAt = await page.evaluate(() => window.deliveredAt);
  const loadsBefore = storageLoads().length;
  try {
    // a little ahead, since the clock flows on while this call travels
    await pauseClockSoon(page);
    for (const [offset, loads] of [[900, 0], [1100, 1], [3400, 1], [3600, 2], [7900, 2], [8100, 3], [30000, 3]]) {
      const now = await page.evaluate(() => Date.now());
      if (deliveredAt + offset <= now) continue; // the page's clock already went past this step
      await page.clock.runFor(deliveredAt + offset - now);
      await waitUntil(() => storageLoads().length >= loadsBefore + loads, { what: `${loads} reloads` });
      await new Promise((resolve) => setTimeout(resolve, 50));
      assert.equal(storageLoads().length, loadsBefore + loads, `${offset} ms after delivery`);
    }
  } finally {
    await page.clock.resume();
  }
  await statusIs('');
  assert.deepEqual(await cards(), ['stored: Tenontosaurus', 'stored: Tenontosaurus', 'empty: Empty slot']);
});

test('store still queued after 12 s: polling stops, the sending text stays and the three reloads follow', async () => {
  harness.backend.world.actionOutcome = { status: 'dispatched', afterPolls: Number.MAX_SAFE_INTEGER, result_text: '' };
  await page.click('.storage-card:nth-child(3) button');
  // The page's clock stands still from before the action is sent, so the
  // deadline counts from the moment the post is answered in page time.
  await pauseClockSoon(page);
  const polls = () => harness.backend.requests({ path: '/companion/action/status' }).length;
  const reloadsAt = [];
  let afterDeadline;
  try {
    await page.click('#dialog-confirm');
    await waitUntil(() => actionPosts().length === 1, { what: 'action' });
    await new Promise((resolve) => setTimeout(resolve, 100));
    for (let elapsed = 250; elapsed <= 21500; elapsed += 250) {
      await page.clock.runFor(250);
      await new Promise((resolve) => setTimeout(resolve, 25));
      while (reloadsAt.length < storageLoads().length) reloadsAt.push(elapsed);
      if (elapsed === 12750) afterDeadline = await status();
    }
  } finally {
    await page.clock.resume();
  }
  assert.ok(polls() > 0 && polls() <= 24, `${polls()} status polls within 21.5 s`);
  assert.deepEqual(afterDeadline, { text: 'Sending one-time action to the live game server…', error: false });
  assert.equal(reloadsAt.length, 3, `reloads at ${reloadsAt} ms`);
  assert.ok(reloadsAt[0] >= 13000, `first reload at ${reloadsAt[0]} ms: 1 s after the deadline`);
  const gaps = [reloadsAt[1] - reloadsAt[0], reloadsAt[2] - reloadsAt[0]];
  assert.ok(Math.abs(gaps[0] - 2500) <= 500 && Math.abs(gaps[1] - 7000) <= 500, `reloads at ${reloadsAt} ms`);
});

test('restore: a cancelled confirmation sends nothing; a failed action shows its reason and no reloads follow', async () => {
  await page.click('.storage-card:nth-child(1) button');
  assert.equal(await textOf(page, '#dialog-title'), 'Overwrite your current dinosaur?');
  assert.equal(await textOf(page, '#dialog-copy'),
    'This immediately overwrites and kills your current same-species dinosaur, restores slot 1, and consumes that stored copy. A different species will fail safely.');
  await page.click('#dialog-cancel');
  assert.equal(await page.isVisible('#dialog'), false);
  await new Promise((resolve) => setTimeout(resolve, 200));
  assert.deepEqual(actionPosts(), []);
  assert.deepEqual(await status(), { text: '', error: false });

  // The backdrop and the Escape key do not answer the question.
  await page.click('.storage-card:nth-child(1) button');
  await page.keyboard.press('Escape');
  await page.mouse.click(10, 10);
  assert.equal(await page.isVisible('#dialog'), true);

  for (const [outcome, shown] of [
    [{ status: 'failed', result_text: '' }, 'The action expired without running.'],
    [{ status: 'expired', result_text: 'Different species: restore refused' }, 'Different species: restore refused'],
    [{ status: 'failed', result_text: { reason: 'species' } }, 'The action expired without running.'],
  ]) {
    harness.backend.world.actionOutcome = { afterPolls: 1, ...outcome };
    if (!(await page.isVisible('#dialog'))) await page.click('.storage-card:nth-child(1) button');
    await page.click('#dialog-confirm');
    await pageWait(page, () => document.getElementById('storage-status').classList.contains('error'), undefined, 'failure');
    assert.deepEqual(await status(), { text: shown, error: true });
    const loads = storageLoads().length;
    await page.clock.fastForward(9000);
    await new Promise((resolve) => setTimeout(resolve, 100));
    assert.equal(storageLoads().length, loads, 'no reloads after a failed action');
    await page.click('#refresh-storage');
    await statusIs('');
  }
  assert.equal(actionPosts().length, 3);
  assert.equal(actionPosts()[0].body, '{"action":"restore","slot":1}');
});

test('a refused action request shows the back end message', async () => {
  harness.backend.script({ path: '/companion/action', status: 409, body: { message: 'No live dinosaur is in the game.' } });
  await page.click('.storage-card:nth-child(3) button');
  await page.click('#dialog-confirm');
  await pageWait(page, () => document.getElementById('storage-status').classList.contains('error'), undefined, 'failure');
  assert.deepEqual(await status(), { text: 'No live dinosaur is in the game.', error: true });
  assert.equal(harness.backend.requests({ path: '/companion/action/status' }).length, 0);
});

test('a reward is redeemed into the reported slot, then "Reward ready in storage slot N."', async () => {
  await page.click('.reward-card button');
  await waitUntil(() => harness.backend.requests({ method: 'POST' }).length === 1, { what: 'claim' });
  const [claim] = harness.backend.requests({ method: 'POST' });
  assert.equal(claim.path, '/companion/inbox/reward-1/claim-storage');
  assert.equal(claim.body, '{}');
  await statusIs('Reward ready in storage slot 2.');
  assert.equal(storageLoads().length, 2, 'one load showed the slot pending, the next one stored');
  assert.deepEqual(await cards(), ['stored: Tenontosaurus', 'stored: Beipiaosaurus', 'empty: Empty slot']);
  assert.equal(await textOf(page, '#reward-items'), 'Your reward box is empty.');
});

test('a claim whose slot stays pending hands over to the slow watch and ends with its error', async () => {
  harness.backend.world.rewardSettleReads = 1000;
  await page.click('.reward-card button');
  await statusIs('Reward accepted. Synchronizing storage slot 2…');
  await page.clock.fastForward(31000);
  await statusIs('Storage slot 2 is still synchronizing. Companion will keep checking automatically.');
  const loads = storageLoads().length;
  harness.backend.script({ path: '/companion/storage', status: 500, body: {}, times: 1 });
  await page.clock.fastForward(2000);
  await waitUntil(() => storageLoads().length >= loads + 1, { what: 'first watch load' });
  assert.equal((await status()).error, false, 'a failed load in the watch is ignored');
  await page.clock.fastForward(89000);
  await pageWait(page, () => document.getElementById('storage-status').classList.contains('error'), undefined, 'give up');
  assert.deepEqual(await status(), {
    text: 'Storage slot 2 is taking unusually long to synchronize. Use Refresh to check its current state.', error: true });
});

test('markup in species, mutations, titles and sources shows as text', async () => {
  harness.backend.world.storage = {
    slots: [{ slot: 1, state: 'stored', species: '<img src=x onerror="window.hacked=1">', growth: 0.5,
      mutations: ['<b>bold</b>'], parent_mutations: [], is_prime: false }],
    inbox: [{ id: 'a&b/c', source: '<script>x</script>', title: 'Tom & "Jerry"', description: "it's <i>fine</i>" }],
  };
  await page.click('#refresh-storage');
  await pageWait(page, () => document.querySelectorAll('#storage-slots .storage-card').length === 1, undefined, 'render');
  assert.equal(await textOf(page, '.storage-card h2'), '<img src=x onerror="window.hacked=1">');
  assert.equal(await textOf(page, '.storage-card > p'), '<img src=x onerror="window.hacked=1"> · 50% growth');
  assert.equal(await textOf(page, '.mutation-group li'), '<b>bold</b>');
  assert.equal(await textOf(page, '.reward-card small'), '<script>x</script>');
  assert.equal(await textOf(page, '.reward-card h3'), 'Tom & "Jerry"');
  assert.equal(await textOf(page, '.reward-card p'), "it's <i>fine</i>");
  assert.equal(await page.evaluate(() => document.querySelectorAll('#panel-storage img, #panel-storage b, #panel-storage script').length), 0);
  assert.equal(await page.evaluate(() => window.hacked), undefined);

  // The reward id goes back as one path segment.
  await page.click('.reward-card button');
  await waitUntil(() => harness.backend.requests({ method: 'POST' }).length === 1, { what: 'claim' });
  assert.equal(harness.backend.requests({ method: 'POST' })[0].path, '/companion/inbox/a%26b%2Fc/claim-storage');
  await pageWait(page, () => document.getElementById('storage-status').classList.contains('error'), undefined, 'refusal');
  assert.deepEqual(await status(), { text: 'Free a storage slot before redeeming this reward.', error: true });
});

test('selecting Storage again loads it again', async () => {
  await page.click('.nav-item[data-panel="storage"]');
  await page.click('.nav-item[data-panel="storage"]');
  await waitUntil(() => storageLoads().length === 2, { what: 'two loads' });
});
