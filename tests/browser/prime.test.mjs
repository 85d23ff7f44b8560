// The Prime tracker in the dashboard and in the overlay window against the
// stand-in back end: both polls, what each view shows, the overlay switch and
// its native command. Fake clock, flowing in real time, moved on where the
// test needs a poll.
import { beforeEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { isDeepStrictEqual } from 'node:util';
import { ShellFailure, harnessForFile, pageWait, pauseClockSoon, textOf, waitUntil } from './harness.mjs';

const OVERLAY_SIZE = { width: 340, height: 450 };
const FOUR_OF_TEN = [true, true, false, true, false, false, true, false, false, false];

const suite = harnessForFile({ fakeClock: true });
let harness;
const open = [];

beforeEach(async () => {
  while (open.length > 0) await open.pop().close();
  ({ harness } = suite);
  suite.resetWorld();
  harness.backend.clearRequests();
  harness.shell.token = null;
  harness.shell.calls = [];
  harness.shell.exchanges = [];
  harness.shell.nativeAnswers = {};
  harness.consoleErrors.length = 0;
});

async function openDashboard() {
  const page = await harness.openPage('main');
  open.push(page);
  await page.click('.nav-item[data-panel="prime"]');
  return page;
}

async function openOverlay() {
  const page = await harness.openPage('prime-overlay', { viewport: OVERLAY_SIZE });
  open.push(page);
  return page;
}

const dashboard = (page) => page.evaluate(() => {
  const text = (id) => document.getElementById(id).textContent;
  const fill = document.getElementById('prime-progress-fill');
  const panel = document.getElementById('prime-condition-list').getBoundingClientRect();
  return {
    species: text('prime-species'),
    growth: text('prime-growth'),
    score: text('prime-score'),
    verdict: text('prime-eligibility'),
    eligible: document.getElementById('prime-eligibility').classList.contains('eligible'),
    fill: fill.style.width,
    fillEligible: fill.classList.contains('eligible'),
    cards: [...document.querySelectorAll('#prime-condition-list .prime-condition')]
      .map((card) => `${card.classList.contains('complete') ? '+' : '-'}${card.querySelector('.prime-condition-mark').textContent}`)
      .join(' '),
    status: text('prime-status'),
    statusError: document.getElementById('prime-status').classList.contains('error'),
    shown: panel.width > 0,
  };
});

const overlay = (page) => page.evaluate(() => {
  const score = document.getElementById('prime-overlay-score');
  const species = document.querySelector('.prime-overlay-species');
  return {
    score: score.textContent,
    eligible: score.classList.contains('eligible'),
    species: species?.querySelector('strong').textContent ?? null,
    line: species?.querySelector('span').textContent ?? null,
    items: [...document.querySelectorAll('.prime-overlay-list li')]
      .map((li) => `${li.classList.contains('complete') ? '+' : '-'}${li.querySelector('.prime-overlay-mark').textContent}`)
      .join(' '),
    text: document.getElementById('prime-overlay-content').textContent,
  };
});

const primeRequests = () => harness.backend.requests({ path: '/companion/prime' });
const WAITING_CARDS = Array.from({ length: 10 }, (_, i) => `-${i + 1}`).join(' ');

test('unlinked: neither page asks, both show the waiting state', async () => {
  const main = await openDashboard();
  const lay = await openOverlay();
  await main.clock.fastForward(4500);
  await new Promise((resolve) => setTimeout(resolve, 200));
  assert.deepEqual(primeRequests(), []);
  assert.deepEqual(await overlay(lay), {
    score: '— / 5', eligible: false, species: null, line: null, items: '', text: 'Join with a dinosaur to begin.' });
  assert.deepEqual(await dashboard(main), {
    species: '—', growth: 'Join with a dinosaur', score: '0 / 5', verdict: 'WAITING', eligible: false, fill: '0%',
    fillEligible: false, cards: WAITING_CARDS, status: '', statusError: false, shown: true });
  assert.equal(await main.evaluate(() => document.getElementById('prime-progress-fill').getBoundingClientRect().width), 0);
  await harness.screenshot(main, 'prime-panel-inactive');
  // The page, the body and the view's root stay see-through over any other rule.
  assert.deepEqual(await lay.evaluate(() => ['html', 'body', '#app']
    .map((selector) => getComputedStyle(document.querySelector(selector)).backgroundColor)), Array(3).fill('rgba(0, 0, 0, 0)'));
  assert.deepEqual(await lay.evaluate(() => [innerWidth, innerHeight]), [340, 450]);
  await harness.screenshot(lay, 'prime-overlay-inactive', { omitBackground: true });
});

test('after pairing in the dashboard the overlay\'s next poll carries the token', async () => {
  const main = await openDashboard();
  const lay = await openOverlay();
  await main.click('#connect-button');
  await pageWait(main, () => document.getElementById('connect-button').textContent.startsWith('Approve '), undefined, 'code');
  harness.backend.approve({ code: harness.backend.pairings()[0].code });
  await waitUntil(() => harness.shell.token, { what: 'token stored' });
  const { token } = harness.shell;
  await waitUntil(() => harness.shell.exchangesOf('prime-overlay', '/companion/prime')
    .some((e) => e.authorization === `Bearer ${token}`), { what: 'an overlay poll with the token' });
  await pageWait(lay, () => document.getElementById('prime-overlay-score').textContent === '4 / 5', undefined, 'overlay live');
  await waitUntil(() => harness.shell.exchangesOf('main', '/companion/prime')
    .some((e) => e.authorization === `Bearer ${token}`), { what: 'a dashboard poll with the token' });
});

test('four of ten, eligible, and a failure, in both pages', async () => {
  harness.shell.token = harness.backend.issueToken();
  const main = await openDashboard();
  const lay = await openOverlay();
  const cases = [
    ['partial', { active: true, conditions: FOUR_OF_TEN, required: 5, is_eligible: false, species: 'Tenontosaurus', growth: 0.456 }, {
      dashboard: { species: 'Tenontosaurus', growth: '46% growth', score: '4 / 5', verdict: '1 REMAINING', eligible: false,
        fill: '80%', fillEligible: false, cards: '+✓ +✓ -3 +✓ -5 -6 +✓ -8 -9 -10', status: '', statusError: false, shown: true },
      overlay: { score: '4 / 5', eligible: false, species: 'Tenontosaurus', line: '46% growth · 1 remaining',
        items: '+✓ +✓ -○ +✓ -○ -○ +✓ -○ -○ -○' } }],
    ['eligible', { active: true, conditions: [...FOUR_OF_TEN.slice(0, 9), true], conditions_met: 5, required: 5, is_eligible: true,
      species: 'Dryosaurus', growth: 1 }, {
      dashboard: { species: 'Dryosaurus', growth: '100% growth', score: '5 / 5', verdict: 'PRIME ELIGIBLE', eligible: true,
        fill: '100%', fillEligible: true, cards: '+✓ +✓ -3 +✓ -5 -6 +✓ -8 -9 +✓', status: '', statusError: false, shown: true },
      overlay: { score: '5 / 5', eligible: true, species: 'Dryosaurus', line: '100% growth · PRIME ELIGIBLE',
        items: '+✓ +✓ -○ +✓ -○ -○ +✓ -○ -○ +✓' } }],
  ];
  for (const [name, prime, expected] of cases) {
    harness.backend.world.prime = prime;
    await main.clock.fastForward(2000);
    const overlayShown = async () => {
      const { text, ...shown } = await overlay(lay);
      return shown;
    };
    await waitUntil(async () => isDeepStrictEqual(await dashboard(main), expected.dashboard), { what: `${name} dashboard` })
      .catch(async () => assert.deepEqual(await dashboard(main), expected.dashboard, name));
    await waitUntil(async () => isDeepStrictEqual(await overlayShown(), expected.overlay), { what: `${name} overlay` })
      .catch(async () => assert.deepEqual(await overlayShown(), expected.overlay, name));
    await main.waitForTimeout(300); // the bar's width animates
    await harness.screenshot(main, `prime-panel-${name}`);
    await harness.screenshot(lay, `prime-overlay-${name}`, { omitBackground: true });
  }
  assert.equal(await lay.evaluate(() => getComputedStyle(document.getElementById('prime-overlay-score')).color), 'rgb(112, 214, 157)');

  harness.backend.script({ path: '/companion/prime', status: 503, body: { message: 'Prime flags are unavailable' } });
  await main.clock.fastForward(2000);
  await pageWait(main, () => document.getElementById('prime-status').textContent !== '', undefined, 'failure shown');
  assert.deepEqual(await dashboard(main), {
    species: '—', growth: 'Join with a dinosaur', score: '0 / 5', verdict: 'WAITING', eligible: false, fill: '0%',
    fillEligible: false, cards: WAITING_CARDS, status: 'Prime flags are unavailable', statusError: true, shown: true });
  await pageWait(lay, () => document.getElementById('prime-overlay-score').textContent === '— / 5', undefined, 'overlay inactive');
  assert.equal(await textOf(lay, '#prime-overlay-content'), 'Join with a dinosaur to begin.');
  await harness.screenshot(main, 'prime-panel-failure');

  harness.backend.unscript();
  await main.clock.fastForward(2000);
  await pageWait(main, () => document.getElementById('prime-status').textContent === '', undefined, 'status emptied');
  assert.equal(harness.consoleErrors.length, 0, harness.consoleErrors.join('\n'));
});

test('a 2.5 s answer never gives two requests in flight per page; "Refresh" then sends none', async () => {
  harness.shell.token = harness.backend.issueToken();
  harness.backend.script({ path: '/companion/prime', delay: 2500 });
  const main = await openDashboard();
  await openOverlay();
  // The polls tick every 2 s while each answer takes 2.5 s.
  await new Promise((resolve) => setTimeout(resolve, 6500));
  for (const label of ['main', 'prime-overlay']) {
    const exchanges = harness.shell.exchangesOf(label, '/companion/prime');
    assert.ok(exchanges.length >= 2, `${label}: ${exchanges.length} requests`);
    for (const [i, exchange] of exchanges.entries()) {
      const overlapping = exchanges.filter((other, j) => j !== i && other.startedAt < (exchange.endedAt ?? Infinity)
        && (other.endedAt ?? Infinity) > exchange.startedAt);
      assert.deepEqual(overlapping, [], `${label}: request ${i} overlaps another`);
    }
  }

  // Slower still, so the clicks surely come while the answer is awaited,
  // however loaded the machine.
  harness.backend.unscript();
  harness.backend.script({ path: '/companion/prime', delay: 6000 });
  const scriptedAt = Date.now();
  const inFlight = () => harness.shell.exchangesOf('main', '/companion/prime')
    .filter((e) => e.endedAt === null && e.startedAt > scriptedAt);
  await waitUntil(() => inFlight().length === 1, { what: 'a slow dashboard request in flight' });
  const [waiting] = inFlight();
  const before = harness.shell.exchangesOf('main', '/companion/prime').length;
  await main.click('#refresh-prime');
  await main.click('.nav-item[data-panel="prime"]');
  assert.equal(waiting.endedAt, null, 'the clicks came while the request was in flight');
  await waitUntil(() => waiting.endedAt !== null, { what: 'the request to end' });
  const sentMeanwhile = harness.shell.exchangesOf('main', '/companion/prime').filter((e) => e.startedAt < waiting.endedAt);
  assert.equal(sentMeanwhile.length, before, 'neither "Refresh" nor selecting the panel sent a request');
});

test('a species with markup shows as text in both views', async () => {
  harness.shell.token = harness.backend.issueToken();
  harness.backend.world.prime = { ...suite.startWorld().prime, species: '<b>&' };
  const main = await openDashboard();
  const lay = await openOverlay();
  await pageWait(main, () => document.getElementById('prime-species').textContent === '<b>&', undefined, 'dashboard species');
  await pageWait(lay, () => document.querySelector('.prime-overlay-species strong')?.textContent === '<b>&', undefined, 'overlay species');
  assert.equal(await main.evaluate(() => document.querySelectorAll('#panel-prime b').length), 0);
  assert.equal(await lay.evaluate(() => document.querySelectorAll('#app b').length), 0);
});

test('the overlay switch: stored, posted, sent; a reload sends the stored choice; a refusal changes nothing', async () => {
  const lay = await openOverlay();
  await lay.evaluate(() => {
    localStorage.removeItem('tarnwick-prime-overlay-enabled-v1');
    window.primeMessages = [];
    new BroadcastChannel('tarnwick-prime-settings-v1').onmessage = (event) => window.primeMessages.push(event.data);
  });
  const main = await openDashboard();
  const sent = () => harness.shell.nativeCalls('set_prime_overlay_enabled').map((c) => [c.label, c.args]);
  await waitUntil(() => sent().length === 1, { what: 'the flag sent at start' });
  assert.deepEqual(sent(), [['main', { enabled: false }]]);
  assert.equal(await main.isChecked('#prime-overlay-enabled'), false);
  await pageWait(lay, () => window.primeMessages.length === 1, undefined, 'the start message');

  await main.click('#prime-overlay-enabled');
  await waitUntil(() => sent().length === 2, { what: 'the flag sent on change' });
  assert.deepEqual(sent()[1], ['main', { enabled: true }]);
  assert.equal(await main.evaluate(() => localStorage.getItem('tarnwick-prime-overlay-enabled-v1')), 'true');
  await pageWait(lay, () => window.primeMessages.length === 2, undefined, 'the change message');
  assert.deepEqual(await lay.evaluate(() => window.primeMessages), [
    { type: 'enabled', enabled: false }, { type: 'enabled', enabled: true }]);

  await main.reload();
  await waitUntil(() => sent().length === 3, { what: 'the flag sent at the restart' });
  assert.deepEqual(sent()[2], ['main', { enabled: true }]);
  assert.equal(await main.isChecked('#prime-overlay-enabled'), true);

  harness.shell.nativeAnswers.set_prime_overlay_enabled = () => { throw new ShellFailure('current monitor unavailable'); };
  await main.click('.nav-item[data-panel="prime"]');
  await main.click('#prime-overlay-enabled');
  await waitUntil(() => sent().length === 4, { what: 'the refused command' });
  assert.deepEqual(sent()[3], ['main', { enabled: false }]);
  await new Promise((resolve) => setTimeout(resolve, 200));
  assert.equal(await main.isChecked('#prime-overlay-enabled'), false);
  assert.equal(await main.evaluate(() => localStorage.getItem('tarnwick-prime-overlay-enabled-v1')), 'false');
  assert.deepEqual(await dashboard(main).then((d) => [d.status, d.statusError]), ['', false]);
  assert.deepEqual(harness.consoleErrors, [], 'no unhandled rejection');
});

test('Disconnect paints the waiting state at once, without waiting for the next poll', async () => {
  harness.shell.token = harness.backend.issueToken();
  const main = await openDashboard();
  await pageWait(main, () => document.getElementById('prime-score').textContent === '4 / 5', undefined, 'live');
  await pageWait(main, () => document.getElementById('connect-button').textContent === 'Disconnect', undefined, 'linked');
  try {
    // From here no poll comes due.
    await pauseClockSoon(main);
    await main.click('#connect-button');
    await pageWait(main, () => document.getElementById('prime-eligibility').textContent === 'WAITING', undefined, 'waiting state');
  } finally {
    await main.clock.resume();
  }
  const shown = await dashboard(main);
  assert.deepEqual([shown.species, shown.score, shown.cards], ['—', '0 / 5', WAITING_CARDS]);
});
