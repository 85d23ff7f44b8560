// The Game Commands panel against the stand-in back end: slay behind its
// confirmation, the teleport code and its countdown, bring with its code
// check, the time-out and answers with markup. The page clock flows in real
// time and is stopped and stepped where the panel waits long.
import { beforeEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { harnessForFile, pageWait, pauseClockSoon, textOf, waitUntil } from './harness.mjs';

const suite = harnessForFile({ fakeClock: true });
let harness;
let page;

beforeEach(async () => {
  await page?.close();
  ({ harness } = suite);
  suite.resetWorld();
  harness.shell.token = harness.backend.issueToken();
  page = await harness.openPage('main');
  await page.click('.nav-item[data-panel="commands"]');
  harness.backend.clearRequests();
});

const status = () => page.evaluate(() => {
  const line = document.getElementById('command-status');
  return { text: line.textContent, error: line.classList.contains('error') };
});
const statusIs = (text) => pageWait(page, (t) => document.getElementById('command-status').textContent === t, text, `status "${text}"`);
const actionPosts = () => harness.backend.requests({ method: 'POST', path: '/companion/action' }).map((r) => r.body);
const polls = () => harness.backend.requests({ path: '/companion/action/status' });
const codeDisplay = () => page.evaluate(() => {
  const value = document.getElementById('teleport-code-value');
  return {
    code: value.textContent,
    active: value.classList.contains('active'),
    color: getComputedStyle(value).color,
    expiry: document.getElementById('teleport-code-expiry').textContent,
  };
});
const GOLD = 'rgb(244, 212, 119)';
const GREY = 'rgb(119, 124, 118)';

// Moves the stopped page clock on and lets the page handle what came due
// (the countdown's ticks; nothing that waits for the back end).
async function step(ms) {
  await page.clock.runFor(ms);
  await new Promise((resolve) => setTimeout(resolve, 30));
}

// Steps the stopped clock 100 ms at a time until the code shows: the poll's
// wait is a timer, its answer comes over the network in real time.
async function stepUntilCode(code) {
  for (let i = 0; i < 100; i += 1) {
    if (await textOf(page, '#teleport-code-value') === code) return;
    await step(100);
  }
  throw new Error(`the code ${code} was not shown`);
}

test('slay: "Cancel" sends nothing, "Continue" posts the slay and reports its delivery', async () => {
  await page.click('#command-slay');
  assert.equal(await textOf(page, '#dialog-title'), 'Slay your current dinosaur?');
  assert.equal(await textOf(page, '#dialog-copy'), 'This immediately kills your active dinosaur and cannot be undone.');
  await page.click('#dialog-cancel');
  await new Promise((resolve) => setTimeout(resolve, 200));
  assert.deepEqual(actionPosts(), []);
  assert.deepEqual(await status(), { text: '', error: false });

  await page.click('#command-slay');
  await page.click('#dialog-confirm');
  await statusIs('Slay request delivered to your current dinosaur.');
  assert.deepEqual(actionPosts(), ['{"action":"slay"}']);
  assert.equal((await status()).error, false);
});

test('a teleport code shows gold for 60 s, then stays grey as expired', async () => {
  harness.backend.world.actionOutcome = { status: 'dispatched', afterPolls: 1, result_text: '04217' };
  assert.deepEqual(await codeDisplay(), { code: '— — — — —', active: false, color: GREY, expiry: 'Generate a code when you are ready' });
  try {
    await pauseClockSoon(page);
    await page.click('#command-code');
    await stepUntilCode('04217');
    assert.deepEqual(await codeDisplay(), { code: '04217', active: true, color: GOLD, expiry: 'Valid for 60 seconds' });
    assert.deepEqual(await status(), {
      text: 'Teleport code generated. Share it with the friend who will bring you to them.', error: false });
    assert.deepEqual(actionPosts(), ['{"action":"code"}']);
    await page.waitForTimeout(50);
    await harness.screenshot(page, 'commands-valid-code');
    await step(59000);
    assert.deepEqual(await codeDisplay(), { code: '04217', active: true, color: GOLD, expiry: 'Valid for 1 seconds' });
    await step(1000);
    assert.deepEqual(await codeDisplay(), { code: '04217', active: false, color: GREY, expiry: 'Expired — generate a new code' });
    await harness.screenshot(page, 'commands-expired-code');
  } finally {
    await page.clock.resume();
  }
});

test('a second code 30 s after the first restarts the countdown, untouched by the first one', async () => {
  harness.backend.world.actionOutcome = { status: 'dispatched', afterPolls: 1, result_text: '11111' };
  try {
    await pauseClockSoon(page);
    await page.click('#command-code');
    await stepUntilCode('11111');
    await step(30000);
    assert.equal((await codeDisplay()).expiry, 'Valid for 30 seconds');
    harness.backend.world.actionOutcome = { status: 'dispatched', afterPolls: 1, result_text: '22222' };
    await page.click('#command-code');
    await stepUntilCode('22222');
    assert.deepEqual(await codeDisplay(), { code: '22222', active: true, color: GOLD, expiry: 'Valid for 60 seconds' });
    // The first code would have expired here.
    await step(30000);
    assert.deepEqual(await codeDisplay(), { code: '22222', active: true, color: GOLD, expiry: 'Valid for 30 seconds' });
    await step(29000);
    assert.equal((await codeDisplay()).expiry, 'Valid for 1 seconds');
    await step(1000);
    assert.deepEqual(await codeDisplay(), { code: '22222', active: false, color: GREY, expiry: 'Expired — generate a new code' });
  } finally {
    await page.clock.resume();
  }
});

test('bring: refused codes send nothing, a sixth digit is not taken, 00420 goes as 420', async () => {
  for (const typed of ['1234', '12a45', '1234 ', '１２３４５', '']) {
    await page.fill('#bring-code', typed);
    await page.click('#command-bring');
    assert.deepEqual(await status(), { text: 'Enter the five-digit code shown to your friend.', error: true }, typed);
    await page.evaluate(() => document.getElementById('command-status').replaceChildren());
  }
  await new Promise((resolve) => setTimeout(resolve, 200));
  assert.deepEqual(actionPosts(), []);

  await page.fill('#bring-code', '');
  await page.locator('#bring-code').pressSequentially('123456');
  assert.equal(await page.inputValue('#bring-code'), '12345');
  assert.deepEqual(await page.evaluate(() => {
    const field = document.getElementById('bring-code');
    return [field.maxLength, field.inputMode, field.placeholder, field.getAttribute('aria-label')];
  }), [5, 'numeric', '12345', 'Five-digit teleport code']);

  await page.fill('#bring-code', '00420');
  await page.click('#command-bring');
  await statusIs('Bring request delivered. Watch the private in-game chatbox for the result.');
  assert.deepEqual(actionPosts(), ['{"action":"bring","argument":420}']);
});

test('a command still pending after 12 s ends with the time-out and polls no more', async () => {
  harness.backend.world.actionOutcome = { status: 'dispatched', afterPolls: 1000, result_text: '' };
  await page.click('#command-slay');
  await page.click('#dialog-confirm');
  await waitUntil(() => polls().length >= 2, { what: 'two polls' });
  assert.deepEqual(await status(), { text: 'Sending this one-time action to your live dinosaur…', error: false });
  await page.clock.fastForward(12000);
  await pageWait(page, () => document.getElementById('command-status').classList.contains('error'), undefined, 'time-out');
  assert.deepEqual(await status(), { text: 'The live game bridge did not accept this action in time.', error: true });
  const made = polls().length;
  assert.ok(made <= 30, `${made} polls`);
  await page.clock.fastForward(2000);
  await new Promise((resolve) => setTimeout(resolve, 200));
  assert.equal(polls().length, made);
});

test('failures: a refused post, a reason with markup shown as text, and no linked account', async () => {
  harness.backend.script({ path: '/companion/action', status: 409, body: { message: 'No live dinosaur is in the game.' }, times: 1 });
  await page.click('#command-code');
  await pageWait(page, () => document.getElementById('command-status').classList.contains('error'), undefined, 'refusal');
  assert.deepEqual(await status(), { text: 'No live dinosaur is in the game.', error: true });
  assert.equal(polls().length, 0);

  const reason = '<b>Bring refused</b> & <img src=x onerror="window.hacked=1">';
  harness.backend.world.actionOutcome = { status: 'failed', afterPolls: 1, result_text: reason };
  await page.fill('#bring-code', '24680');
  await page.click('#command-bring');
  await statusIs(reason);
  assert.equal((await status()).error, true);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#command-status *').length), 0);
  assert.equal(await page.evaluate(() => window.hacked), undefined);
  assert.deepEqual(await codeDisplay(), { code: '— — — — —', active: false, color: GREY, expiry: 'Generate a code when you are ready' });
  await harness.screenshot(page, 'commands-error');

  harness.shell.token = null;
  await page.click('#command-code');
  await statusIs('Connect your Steam account before using game commands.');
  await new Promise((resolve) => setTimeout(resolve, 200));
  assert.equal(actionPosts().length, 2);
});
