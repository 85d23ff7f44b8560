import { test } from 'node:test';
import assert from 'node:assert/strict';
import { COMMAND_TEXTS, bringArgument, expiryText, followGameCommand } from '../src/commands-view.js';

const DEADLINE = 12000;
const pending = { status: 'queued', result_text: '' };
const dispatched = (text = '') => ({ status: 'dispatched', result_text: text });

// One command run against a scripted back end on a fake clock that moves only
// by the waits and by the time each poll takes. `answer(n, now)` gives the
// n-th poll's status (from 1) or throws.
async function run(command, argument, {
  linked = true, accepted = { action_id: 'act 1' }, post = null, answer = () => pending, pollTakes = 0,
} = {}) {
  let now = 0;
  const log = { lines: [], posts: [], polls: [], codes: [] };
  await followGameCommand(command, argument, {
    isConnected: async () => linked,
    sendGameAction: async (...args) => {
      log.posts.push(args);
      if (post) throw post;
      return accepted;
    },
    getActionStatus: async (id) => {
      const startedAt = now;
      now += pollTakes;
      log.polls.push({ id, startedAt });
      return answer(log.polls.length, now);
    },
    showStatus: (text, error = false) => log.lines.push([text, error]),
    showTeleportCode: (code) => log.codes.push(code),
    clock: { now: () => now, sleep: async (ms) => { now += ms; } },
  });
  return log;
}

const SENDING = [COMMAND_TEXTS.sending, false];

test('each command ends in its own line', async () => {
  const cases = [
    ['slay, delivered', 'slay', {}, [COMMAND_TEXTS.slayDelivered, false], 1, []],
    ['bring, delivered', 'bring', {}, [COMMAND_TEXTS.bringDelivered, false], 1, []],
    ['code with five digits', 'code', { answer: () => dispatched('04217') }, [COMMAND_TEXTS.codeGenerated, false], 1, ['04217']],
    ['code answered after two pending polls', 'code', { answer: (n) => (n < 3 ? pending : dispatched('12345')) },
      [COMMAND_TEXTS.codeGenerated, false], 3, ['12345']],
    ['code not confirmed', 'code', { answer: () => dispatched('code_not_confirmed') }, [COMMAND_TEXTS.codeNotConfirmed, true], 1, []],
    ['code " 12345" polls on until five digits come', 'code',
      { answer: (n) => dispatched(n < 4 ? ' 12345' : '54321') }, [COMMAND_TEXTS.codeGenerated, false], 4, ['54321']],
    ['code without text polls on to the deadline', 'code', { answer: () => dispatched() }, [COMMAND_TEXTS.timedOut, true], 30, []],
    ['code as a number of five digits', 'code', { answer: () => dispatched(12345) }, [COMMAND_TEXTS.codeGenerated, false], 1, ['12345']],
    ['failed with its reason', 'slay', { answer: () => ({ status: 'failed', result_text: 'No live dinosaur.' }) },
      ['No live dinosaur.', true], 1, []],
    ['failed without a reason', 'bring', { answer: () => ({ status: 'failed' }) }, ['The action expired without running.', true], 1, []],
    ['expired with an empty reason', 'code', { answer: () => ({ status: 'expired', result_text: '' }) },
      ['The action expired without running.', true], 1, []],
    ['failed with a reason that is no text', 'slay', { answer: () => ({ status: 'failed', result_text: { code: 7 } }) },
      ['The action expired without running.', true], 1, []],
    ['a failed post, only its first "Error: " removed', 'slay', { post: new Error('Error: busy') }, ['Error: busy', true], 0, []],
    ['a native failure text as it is', 'slay', { post: 'error sending request: refused' }, ['error sending request: refused', true], 0, []],
    ['a failed poll', 'code', { answer: () => { throw new Error('HTTP 502'); } }, ['HTTP 502', true], 1, []],
    ['pending throughout: 30 polls, then the time-out', 'slay', { answer: () => pending }, [COMMAND_TEXTS.timedOut, true], 30, []],
    ['no action_id', 'slay', { accepted: {} }, ['The back end accepted the action without naming it.', true], 0, []],
    ['a null action_id', 'slay', { accepted: { action_id: null } }, ['The back end accepted the action without naming it.', true], 0, []],
    ['an empty action_id', 'code', { accepted: { action_id: '' } }, ['The back end accepted the action without naming it.', true], 0, []],
    ['an answer that is no object', 'code', { accepted: null }, ['The back end accepted the action without naming it.', true], 0, []],
  ];
  for (const [name, command, script, last, polls, codes] of cases) {
    const log = await run(command, 7, { answer: () => dispatched(), ...script });
    assert.deepEqual(log.lines, [SENDING, last], name);
    assert.equal(log.polls.length, polls, name);
    assert.deepEqual(log.codes, codes, name);
    assert.ok(log.polls.every((p) => p.id === 'act 1'), name);
  }
});

test('pending throughout: the polls are 400 ms apart and the last one starts before the deadline', async () => {
  const log = await run('slay', undefined, {});
  assert.deepEqual(log.polls.map((p) => p.startedAt), Array.from({ length: 30 }, (_, i) => 400 * (i + 1)));
});

test('a poll under way when the deadline passes still counts', async () => {
  // Each poll takes 650 ms: the twelfth starts at 11,950 ms and answers at 12,600.
  const log = await run('slay', undefined, { pollTakes: 650, answer: (n, now) => (now > DEADLINE ? dispatched() : pending) });
  assert.deepEqual(log.lines, [SENDING, [COMMAND_TEXTS.slayDelivered, false]]);
  assert.equal(log.polls.length, 12);
  assert.ok(log.polls.at(-1).startedAt < DEADLINE);

  // Past the deadline no further poll starts.
  const late = await run('slay', undefined, { pollTakes: 650 });
  assert.equal(late.polls.length, 12);
  assert.deepEqual(late.lines.at(-1), [COMMAND_TEXTS.timedOut, true]);
});

test('without a linked account nothing is sent', async () => {
  const log = await run('code', undefined, { linked: false });
  assert.deepEqual(log.lines, [[COMMAND_TEXTS.notLinked, true]]);
  assert.deepEqual(log.posts, []);
  assert.deepEqual(log.polls, []);
});

test('the command and its argument are posted as given', async () => {
  assert.deepEqual((await run('bring', 420)).posts, [['bring', 420]]);
  assert.deepEqual((await run('slay', undefined)).posts, [['slay', undefined]]);
});

test('a bring code is five ASCII digits and goes as the number they make', () => {
  const cases = [
    ['12345', 12345], ['00420', 420], [' 12345 ', 12345], ['1234', null], ['12a45', null], ['1234 ', null],
    ['１２３４５', null], ['123456', null], ['', null],
  ];
  for (const [typed, argument] of cases) assert.equal(bringArgument(typed), argument, typed);
});

test('the expiry line counts in plural down to 1, then says expired', () => {
  const cases = [[60, 'Valid for 60 seconds'], [59, 'Valid for 59 seconds'], [1, 'Valid for 1 seconds'],
    [0, 'Expired — generate a new code']];
  for (const [left, text] of cases) assert.equal(expiryText(left), text, String(left));
});
