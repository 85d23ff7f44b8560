import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import * as api from '../src/api.js';
import { DEFAULT_API_ORIGIN } from '../api-origin.mjs';

const BASE = `${DEFAULT_API_ORIGIN}/garage-api/v1`;

// A stand-in of the shell's page bridge: answers HTTP bridge calls from a
// scripted response and keeps the token store in memory.
const fake = { token: null, sent: [], answer: { status: 200, body: '{}' }, deletes: [] };
globalThis.__TARNWICK__ = {
  label: 'main',
  async invoke(command, args) {
    if (command === 'plugin:http|fetch') {
      fake.sent.push(args.clientConfig);
      return 7;
    }
    if (command === 'plugin:http|fetch_send') {
      if (fake.answer.bridgeFailure) throw fake.answer.bridgeFailure;
      return { status: fake.answer.status, statusText: '', url: '', headers: [], rid: 8 };
    }
    if (command === 'plugin:http|fetch_read_body') {
      return fake.answer.asBytes ? [...Buffer.from(fake.answer.body, 'utf8')] : fake.answer.body;
    }
    throw new Error(`unexpected command ${command}`);
  },
  listen() { return () => {}; },
  tokenStore: {
    async get() { return fake.token; },
    async set(token) { fake.token = token; },
    // As the shell's store: with `expected`, compares and deletes in one step.
    async delete(expected) {
      fake.deletes.push(expected);
      if (expected === undefined || fake.token === expected) fake.token = null;
    },
  },
};

beforeEach(() => {
  fake.token = 'tok-1';
  fake.sent = [];
  fake.answer = { status: 200, body: '{}' };
  fake.deletes = [];
});

test('each operation sends its method, path, body and headers', async () => {
  const json = ['Accept', 'application/json'];
  const withBody = [json, ['Content-Type', 'application/json']];
  const bearer = ['Authorization', 'Bearer tok-1'];
  const cases = [
    ['startPair', [], 'POST', '/companion/pair', '{}', withBody],
    ['checkPair', ['a&b /?', 's=1&x'], 'GET', '/companion/pair/status?pair_id=a%26b%20%2F%3F&secret=s%3D1%26x', null, [json]],
    ['getState', [], 'GET', '/companion/state', null, [json, bearer]],
    ['getPrime', [], 'GET', '/companion/prime', null, [json, bearer]],
    ['getStorage', [], 'GET', '/companion/storage', null, [json, bearer]],
    ['getFriends', [], 'GET', '/companion/friends', null, [json, bearer]],
    ['sendFriendAction', ['remove', 'r<1>'], 'POST', '/companion/friends/action', '{"action":"remove","ref":"r<1>"}', [...withBody, bearer]],
    ['sendFriendAction', ['redeem', '01234'], 'POST', '/companion/friends/action', '{"action":"redeem","code":"01234"}', [...withBody, bearer]],
    ['sendFriendAction', ['accept', 'c"1'], 'POST', '/companion/friends/action', '{"action":"accept","code":"c\\"1"}', [...withBody, bearer]],
    ['sendFriendAction', ['code'], 'POST', '/companion/friends/action', '{"action":"code"}', [...withBody, bearer]],
    ['sendFriendAction', ['invisible'], 'POST', '/companion/friends/action', '{"action":"invisible"}', [...withBody, bearer]],
    ['enrollVoice', [], 'POST', '/companion/voice/enrollment', '{}', [...withBody, bearer]],
    ['sendSlotAction', ['store', 3], 'POST', '/companion/action', '{"action":"store","slot":3}', [...withBody, bearer]],
    ['sendGameAction', ['bring', '04217'], 'POST', '/companion/action', '{"action":"bring","argument":4217}', [...withBody, bearer]],
    ['sendGameAction', ['slay'], 'POST', '/companion/action', '{"action":"slay"}', [...withBody, bearer]],
    ['sendGameAction', ['code'], 'POST', '/companion/action', '{"action":"code"}', [...withBody, bearer]],
    ['getActionStatus', ['id/1 &2'], 'GET', '/companion/action/status?action_id=id%2F1%20%262', null, [json, bearer]],
    ['claimStorage', ['r/1?x y'], 'POST', '/companion/inbox/r%2F1%3Fx%20y/claim-storage', '{}', [...withBody, bearer]],
  ];
  for (const [operation, args, method, path, body, headers] of cases) {
    fake.sent = [];
    await api[operation](...args);
    assert.deepEqual(fake.sent, [{ method, url: BASE + path, headers, data: body }], `${operation}(${args})`);
  }
});

test('authenticated operations fail with not_connected and send nothing without a token', async () => {
  for (const token of [null, '']) {
    fake.token = token;
    for (const operation of ['getState', 'getStorage', 'getFriends', 'enrollVoice']) {
      await assert.rejects(api[operation](), { message: 'not_connected' }, operation);
    }
  }
  assert.deepEqual(fake.sent, []);
});

test('answers: bodies read as JSON or an empty object, failures named by message, error or status', async () => {
  const cases = [
    [200, '{"slots":[],"inbox":[]}', { value: { slots: [], inbox: [] } }],
    [204, '', { value: {} }],
    [200, 'not json', { value: {} }],
    [200, 'null', { value: {} }],
    [400, '{"message":"Slot is busy","error":"busy"}', { failure: 'Slot is busy' }],
    [409, '{"error":"conflict"}', { failure: 'conflict' }],
    [409, '{"message":"","error":"conflict"}', { failure: 'conflict' }],
    [500, '{"message":"","error":""}', { failure: 'HTTP 500' }],
    [502, '<html>Bad gateway</html>', { failure: 'HTTP 502' }],
    [404, '', { failure: 'HTTP 404' }],
    [301, '{}', { failure: 'HTTP 301' }],
  ];
  for (const [status, body, outcome] of cases) {
    fake.answer = { status, body };
    const label = `${status} ${body}`;
    if (outcome.value) assert.deepEqual(await api.getStorage(), outcome.value, label);
    else await assert.rejects(api.getStorage(), { message: outcome.failure }, label);
  }
});

test('a body handed over as bytes is read as UTF-8', async () => {
  fake.answer = { status: 409, body: '{"message":"Slot 2 — déjà pris"}', asBytes: true };
  await assert.rejects(api.getStorage(), { message: 'Slot 2 — déjà pris' });
  fake.answer = { status: 200, body: '', asBytes: true };
  assert.deepEqual(await api.getStorage(), {});
});

test('a failure of the bridge itself is passed on unchanged', async () => {
  fake.answer = { bridgeFailure: 'url not allowed on the configured scope: http://x/' };
  await assert.rejects(api.getState(), (error) => error === 'url not allowed on the configured scope: http://x/');
});

test('a 401 unlinks only authenticated requests, and only the token that was sent', async () => {
  fake.answer = { status: 401, body: '{"message":"Session expired"}' };
  await assert.rejects(api.getStorage(), { message: 'Session expired' });
  assert.equal(fake.token, null);
  assert.deepEqual(fake.deletes, ['tok-1'], 'the store is asked to delete only the token that was sent');

  for (const pairing of [() => api.startPair(), () => api.checkPair('p', 's')]) {
    fake.token = 'tok-1';
    await assert.rejects(pairing(), { message: 'Session expired' });
    assert.equal(fake.token, 'tok-1');
  }
  assert.deepEqual(fake.deletes, ['tok-1']);

  // A new pairing stored a fresh token while the old one was out: it stays.
  fake.token = 'tok-1';
  const bridge = globalThis.__TARNWICK__;
  const invoke = bridge.invoke;
  bridge.invoke = async (command, args) => {
    if (command === 'plugin:http|fetch_send') fake.token = 'tok-2';
    return invoke(command, args);
  };
  try {
    await assert.rejects(api.getFriends(), { message: 'Session expired' });
  } finally {
    bridge.invoke = invoke;
  }
  assert.equal(fake.token, 'tok-2');
  assert.deepEqual(fake.deletes, ['tok-1', 'tok-1']);
});

test('checkPair stores a non-empty token and answers whether it got one', async () => {
  const cases = [
    ['{"token":"new-token"}', true, 'new-token'],
    ['{"status":"pending"}', false, null],
    ['{"token":""}', false, null],
    ['{"token":null}', false, null],
    ['', false, null],
  ];
  for (const [body, approved, stored] of cases) {
    fake.token = null;
    fake.answer = { status: 200, body };
    assert.equal(await api.checkPair('p', 's'), approved, body);
    assert.equal(fake.token, stored, body);
  }
});

test('a token left in local storage moves to the protected store, and stays put if the store refuses it', async () => {
  const storage = (value) => {
    const items = new Map(value === undefined ? [] : [[api.TOKEN_KEY, value]]);
    return { items, getItem: (k) => (items.has(k) ? items.get(k) : null), removeItem: (k) => items.delete(k) };
  };
  fake.token = null;
  const legacy = storage('old-token');
  await api.moveTokenToProtectedStore(legacy);
  assert.equal(fake.token, 'old-token');
  assert.equal(legacy.items.size, 0);

  const none = storage();
  await api.moveTokenToProtectedStore(none);
  assert.equal(fake.token, 'old-token');

  const refused = storage('kept-token');
  const set = globalThis.__TARNWICK__.tokenStore.set;
  globalThis.__TARNWICK__.tokenStore.set = async () => { throw 'store locked'; };
  try {
    await assert.rejects(api.moveTokenToProtectedStore(refused));
  } finally {
    globalThis.__TARNWICK__.tokenStore.set = set;
  }
  assert.equal(refused.items.get(api.TOKEN_KEY), 'kept-token');
});

test('isConnected follows the store, an empty token counting as none', async () => {
  for (const [token, linked] of [['t', true], ['', false], [null, false]]) {
    fake.token = token;
    assert.equal(await api.isConnected(), linked, String(token));
  }
  fake.token = 't';
  await api.clearToken();
  assert.equal(await api.isConnected(), false);
  assert.deepEqual(fake.deletes, [undefined], 'Disconnect removes whatever token is stored');
});
