import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createPositionLoop, headingReadout, playerPositionOf } from '../src/map/position-loop.js';

// A map view and the loop's surroundings that record what the loop does.
function rig({ minimap = false, linked = true, state = { active: true, x: 0.25, y: 0.75, heading: 90 }, friends } = {}) {
  const log = [];
  const world = {
    linked,
    state,
    friends: friends ?? { friends: [{ ref: 'f1', name: 'Quillback', status: 'visible', marker: { x: 0.5, y: 0.5 } }] },
    clock: 0,
    texts: {},
    stateRequests: 0,
    friendRequests: 0,
  };
  const view = {
    updatePlayer: (position) => log.push(['player', position]),
    clearPlayer: () => log.push(['clear']),
    updateFriends: (list) => log.push(['friends', list]),
  };
  const answer = (value) => (value instanceof Error ? Promise.reject(value) : Promise.resolve(structuredClone(value)));
  const loop = createPositionLoop(view, {
    minimap,
    isConnected: async () => world.linked,
    getState: () => { world.stateRequests += 1; return typeof world.state === 'function' ? world.state() : answer(world.state); },
    getFriends: () => { world.friendRequests += 1; return answer(world.friends); },
    paintConnection: (linkedNow, live) => log.push(['paint', linkedNow, live]),
    renderFriends: (view) => log.push(['render', view.friends.length]),
    setText: (id, text) => { world.texts[id] = text; },
    now: () => world.clock,
  });
  return { loop, log, world, kinds: () => log.map(([kind]) => kind) };
}

test('headings read rounded to whole degrees, halves upward; a missing or bad heading is 0', () => {
  const cases = [
    [{ heading: 359.6 }, 'Heading 360°'],
    [{ heading: 2.5 }, 'Heading 3°'],
    [{ heading: -0.4 }, 'Heading 0°'],
    [{ heading: 91.49 }, 'Heading 91°'],
    [{}, 'Heading 0°'],
    [{ heading: null }, 'Heading 0°'],
    [{ heading: '45' }, 'Heading 0°'],
    [{ heading: Number.NaN }, 'Heading 0°'],
  ];
  for (const [fields, readout] of cases) {
    const position = playerPositionOf({ active: true, x: 0.1, y: 0.2, ...fields });
    assert.equal(headingReadout(position.heading), readout, JSON.stringify(fields));
  }
});

test('an answer puts the player on the map only while active with a numeric position', () => {
  const cases = [
    [{ active: true, x: 0, y: 0 }, { x: 0, y: 0, heading: 0 }],
    [{ active: true, x: 0.5, y: 0.25, heading: 12 }, { x: 0.5, y: 0.25, heading: 12 }],
    [{ active: true, x: null, y: 0.3 }, null],
    [{ active: true, y: 0.3 }, null],
    [{ active: true, x: '0.2', y: 0.3 }, null],
    [{ active: false, x: 0.2, y: 0.3 }, null],
    [{ x: 0.2, y: 0.3 }, null],
  ];
  for (const [state, position] of cases) assert.deepEqual(playerPositionOf(state), position, JSON.stringify(state));
});

test('each tick draws what the state answer says, in both views', async () => {
  const cases = [
    { minimap: false, state: { active: true, x: 0.25, y: 0.75, heading: 2.5 },
      player: { x: 0.25, y: 0.75, heading: 2.5 }, paint: [true, true],
      texts: { 'map-status': 'Live player', 'heading-readout': 'Heading 3°' } },
    { minimap: false, state: { active: false },
      player: null, paint: [true, false], texts: { 'map-status': 'Join the game with a dinosaur' } },
    { minimap: false, state: { active: true, x: null, y: 0.5 },
      player: null, paint: [true, true], texts: { 'map-status': 'Live player' } },
    { minimap: true, state: { active: true, x: 0, y: 0 },
      player: { x: 0, y: 0, heading: 0 }, paint: [true, true], texts: { 'mini-status': 'LIVE' } },
    { minimap: true, state: { active: false, x: 0.3, y: 0.3 },
      player: null, paint: [true, false], texts: { 'mini-status': 'WAITING' } },
  ];
  for (const { minimap, state, player, paint, texts } of cases) {
    const { loop, log, world } = rig({ minimap, state });
    await loop.tick();
    const what = JSON.stringify({ minimap, state });
    assert.deepEqual(log.find(([kind]) => kind === 'paint'), ['paint', ...paint], what);
    assert.deepEqual(log.at(-1), player ? ['player', player] : ['clear'], what);
    assert.deepEqual(world.texts, texts, what);
    assert.equal(world.friendRequests, 1, `${what}: friends refreshed whatever the state`);
    assert.equal(log.some(([kind]) => kind === 'render'), !minimap, `${what}: only the dashboard fills the Friends panel`);
  }
});

test('without a linked account nothing is sent and the map goes back to its unlinked look', async () => {
  const { loop, log, world } = rig();
  await loop.tick();
  assert.deepEqual(world.texts['heading-readout'], 'Heading 90°');
  world.linked = false;
  log.length = 0;
  await loop.tick();
  assert.equal(world.stateRequests, 1);
  assert.deepEqual(log, [['clear'], ['friends', []], ['paint', false, false]]);
  assert.deepEqual(world.texts, {
    'map-status': 'Connect Steam to begin', 'mini-status': 'CONNECT', 'heading-readout': 'Heading —',
  });
});

test('friends are asked for at most every 2 s, and a failed friends request only removes the friends', async () => {
  const { loop, log, world } = rig();
  for (const [clock, expected] of [[0, 1], [500, 1], [1999, 1], [2000, 2], [2500, 2], [4000, 3]]) {
    world.clock = clock;
    await loop.tick();
    assert.equal(world.friendRequests, expected, `at ${clock} ms`);
  }
  world.clock = 6000;
  world.friends = new Error('HTTP 500');
  log.length = 0;
  await loop.tick();
  assert.deepEqual(log, [
    ['paint', true, true], ['friends', []], ['player', { x: 0.25, y: 0.75, heading: 90 }],
  ]);
});

test('a failed state request removes the player; after a 401 the map shows unlinked', async () => {
  // The tick after the failure: still linked, it asks again and draws the
  // player (a failure must not leave the loop busy); unlinked, it sends nothing.
  const cases = [
    { stillLinked: true, expected: [['clear'], ['paint', true, false]], next: { requests: 2, last: ['player', { x: 0.5, y: 0.25, heading: 10 }] } },
    { stillLinked: false, expected: [['clear'], ['clear'], ['friends', []], ['paint', false, false]],
      next: { requests: 1, last: ['paint', false, false] } },
  ];
  for (const { stillLinked, expected, next } of cases) {
    const { loop, log, world } = rig();
    world.clock = 3000;
    world.state = () => {
      world.linked = stillLinked; // a 401 deletes the token before the request fails
      return Promise.reject(new Error('Your Steam session has ended.'));
    };
    world.texts['map-status'] = 'Live player';
    await loop.tick();
    assert.deepEqual(log, expected, `still linked: ${stillLinked}`);
    assert.equal(world.friendRequests, 0, 'friends only in ticks whose state request succeeded');
    assert.equal(world.texts['map-status'], stillLinked ? 'Live player' : 'Connect Steam to begin');

    world.state = { active: true, x: 0.5, y: 0.25, heading: 10 };
    await loop.tick();
    assert.equal(world.stateRequests, next.requests, `still linked: ${stillLinked}: requests after the next tick`);
    assert.deepEqual(log.at(-1), next.last, `still linked: ${stillLinked}: what the next tick draws`);
  }
});

test('an answer that arrives after the account was unlinked paints nothing linked', async () => {
  const { loop, log, world } = rig();
  world.state = () => {
    world.linked = false; // Disconnect while the request is under way
    return Promise.resolve({ active: true, x: 0.5, y: 0.5 });
  };
  await loop.tick();
  assert.deepEqual(log, [['clear'], ['friends', []], ['paint', false, false]]);
  assert.equal(world.friendRequests, 0);
  assert.equal(world.texts['map-status'], 'Connect Steam to begin');
});

test('a tick still waiting makes later ticks do nothing; ticks are never queued', async () => {
  const { loop, world } = rig();
  let release;
  world.state = () => new Promise((resolve) => { release = () => resolve({ active: false }); });
  const first = loop.tick();
  await new Promise((resolve) => setImmediate(resolve));
  await Promise.all([loop.tick(), loop.tick()]);
  assert.equal(world.stateRequests, 1);
  release();
  await first;
  world.state = { active: false };
  await loop.tick();
  assert.equal(world.stateRequests, 2);
});
