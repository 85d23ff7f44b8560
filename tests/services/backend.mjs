#!/usr/bin/env node
// Stand-in of the Tarnwick back end for tests and local runs. Never shipped.
//
// Serves the companion API under /garage-api/v1 with a small simulated world:
// pairing (approved by a test hook or the local approval page), a player who
// moves in a circle, friends, Prime progress, storage slots and a reward box,
// queued actions and voice enrollment. Every API answer can be scripted per
// endpoint (status, JSON body, raw text, delay, hang), and every API request
// is logged.
//
// Test hooks (outside the API base, so the companion's HTTP scope never
// reaches them):
//   POST /__test/approve   {"pair_id"} or {"code"}    approve a pairing
//   POST /__test/token     -> {"token"}               a linked session at once
//   POST /__test/revoke                               end every session
//   POST /__test/script    {method, path, status, body, raw, delay, hang, times}
//   POST /__test/unscript                             drop every scripted answer
//   GET  /__test/requests  -> the request log;  DELETE clears it
//   PUT  /__test/world     {storage, friends, prime, player, actionOutcome, rewardSettleReads}
// Local approval page: GET /pair?code=... (the verification URL).
//
// With the option `falloff` (--falloff-service PORT; 0 for a free port) it
// also runs the stand-in proximity service (falloff.mjs) on that port and
// hands it out in the enrollment; the service derives each update from the
// simulated positions: every enrolled voice user stands where the simulated
// player is, and the world's `voicePeers` ([{alias, orbit}]) circle around
// that player.
//
// With `voicePassword` (--voice-password) every enrollment hands out that
// password as its token: the voice server's `serverpassword`. Otherwise each
// token is random (and a password-checking server rejects it).
//
// `voicePeer` (--voice-peer ALIAS) puts one such voice user into the world
// from the start (the local run's talking friend): it walks around the
// player, now near, now out of hearing, and shows on the friends list and the
// map where the proximity service hears it.
//
// With `sessionsFile` (--sessions FILE) the issued tokens are kept in that
// file (written on each change, read at start), so a restarted stand-in still
// knows the companion it linked.
//
// Run alone: node tests/services/backend.mjs [--port 27800] [--host 127.0.0.1]
//   [--voice-host H] [--voice-port P] [--voice-password W] [--falloff-host H] [--falloff-port P]
//   [--falloff-key K] [--falloff-service PORT] [--voice-peer ALIAS] [--sessions FILE]
import { randomBytes, randomInt } from 'node:crypto';
import { readFileSync, renameSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { pathToFileURL } from 'node:url';
import { createFalloffService } from './falloff.mjs';
import { listenOn } from './listen.mjs';

export const API_PREFIX = '/garage-api/v1';
const SESSION_ENDED = 'Your Steam session has ended. Connect Companion again.';

function defaultWorld() {
  return {
    player: { active: true, species: 'Tenontosaurus', growth: 0.82, mutations: ['Efficient Digestion'], parent_mutations: ['Cannibalistic'], lapSeconds: 40, radius: 0.08, centre: [0.52, 0.47] },
    prime: {
      active: true,
      conditions: [true, true, false, true, false, false, true, false, false, false],
      required: 5,
      is_eligible: false,
      species: 'Tenontosaurus',
      growth: 0.82,
    },
    storage: {
      slots: [
        { slot: 1, state: 'stored', species: 'Tenontosaurus', growth: 0.64,
          mutations: ['Reinforced Tendons', 'Enlarged Meniscus'], parent_mutations: ['Hematophagy'], is_prime: true },
        { slot: 2, state: 'empty', species: '', growth: null, mutations: [], parent_mutations: [], is_prime: false },
        { slot: 3, state: 'empty', species: '', growth: null, mutations: [], parent_mutations: [], is_prime: false },
      ],
      inbox: [
        { id: 'reward-1', source: 'Community event', title: 'Juvenile Beipiaosaurus', description: 'Spawns at 25% growth.',
          dino: { species: 'Beipiaosaurus', growth: 0.25 } },
      ],
    },
    friends: {
      limit: 5,
      visible: true,
      incoming: [{ name: 'Marrowfang', code: '31415' }],
      friends: [
        { ref: 'friend-1', name: 'Quillback', status: 'visible', orbit: 0.12 },
        { ref: 'friend-2', name: 'Saltmarsh', status: 'offline' },
      ],
      // codes other players have created and shared
      openCodes: { 24680: 'Ridgeback' },
    },
    // how queued actions end: after `afterPolls` status polls, with `status`
    actionOutcome: { status: 'dispatched', afterPolls: 1, result_text: '' },
    // storage reads that still show a claimed reward's slot as pending
    rewardSettleReads: 1,
    // other voice users the proximity service places around the player
    voicePeers: [],
  };
}

function sendJson(response, status, body) {
  const text = JSON.stringify(body);
  response.writeHead(status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
  response.end(text);
}

function readBody(request) {
  return new Promise((resolve) => {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    request.on('error', () => resolve(''));
  });
}

function parseJson(text) {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

// The tokens kept in `file`; none when there is no file yet. A file that
// cannot be read as a list of tokens is an error, not an empty list: linked
// sessions must not vanish silently.
function readSessions(file) {
  if (!file) return [];
  let text;
  try {
    text = readFileSync(file, 'utf8');
  } catch (error) {
    if (error.code === 'ENOENT') return [];
    throw error;
  }
  const kept = parseJson(text);
  if (!Array.isArray(kept?.tokens) || !kept.tokens.every((t) => typeof t === 'string')) {
    throw new Error(`${file} holds no list of session tokens; remove it to start unlinked`);
  }
  return kept.tokens;
}

function writeSessions(file, tokens) {
  if (!file) return;
  const temporary = `${file}.${process.pid}.tmp`;
  writeFileSync(temporary, JSON.stringify({ tokens: [...tokens] }), { mode: 0o600 });
  renameSync(temporary, file);
}

class ApiFailure {
  constructor(status, message) {
    this.status = status;
    this.message = message;
  }
}

export function createBackend(options = {}) {
  const startedAt = Date.now();
  let world = defaultWorld();
  if (options.voicePeer) {
    // Within the proximity service's range of 0.05 at its nearest, beyond it
    // at its farthest: loud, then soft, then silent, then back.
    world.voicePeers = [{ alias: options.voicePeer, orbit: 0.02, reach: [0.004, 0.055], reachSeconds: 24 }];
    world.friends.friends.unshift({ ref: 'friend-voice', name: options.voicePeer, status: 'visible', voicePeer: 0 });
  }
  let scripted = [];
  let log = [];
  const pairings = new Map();
  const tokens = new Set(readSessions(options.sessionsFile));
  const actions = new Map();
  const claims = new Map(); // slot number -> storage reads left while pending
  const voice = {
    mumbleHost: options.voiceHost ?? '127.0.0.1',
    mumblePort: options.voicePort ?? 64738,
    falloffHost: options.falloffHost ?? '127.0.0.1',
    falloffPort: options.falloffPort ?? 47810,
    falloffApiKey: options.falloffKey ?? 'local-falloff-key',
  };
  let origin = null;
  const enrolledAliases = new Set();
  const falloff = options.falloff
    ? createFalloffService({ key: voice.falloffApiKey, players: () => voicePlayers() })
    : null;

  const newToken = () => {
    const token = `tok-${randomBytes(12).toString('hex')}`;
    tokens.add(token);
    writeSessions(options.sessionsFile, tokens);
    return token;
  };
  const endSessions = () => {
    tokens.clear();
    writeSessions(options.sessionsFile, tokens);
  };

  function orbitPoint(centre, radius, lapSeconds, phase) {
    const angle = ((Date.now() - startedAt) / 1000 / lapSeconds) * 2 * Math.PI + phase;
    const x = centre[0] + radius * Math.cos(angle);
    const y = centre[1] + radius * Math.sin(angle);
    // moving counter-clockwise on screen: the direction of travel is the tangent
    const dx = -Math.sin(angle);
    const dy = Math.cos(angle);
    const heading = ((Math.atan2(dx, -dy) * 180) / Math.PI + 360) % 360;
    return { x, y, heading };
  }

  function playerState() {
    const p = world.player;
    if (!p.active) return { active: false, captured_at: Math.floor(Date.now() / 1000) };
    const at = orbitPoint(p.centre, p.radius, p.lapSeconds, 0);
    return { active: true, x: at.x, y: at.y, heading: at.heading, captured_at: Math.floor(Date.now() / 1000) };
  }

  // Where a voice peer walks: around the player, `orbit` away, or with
  // `reach` [near, far] coming and going between the two every `reachSeconds`.
  function voicePeerAt(peer, index, player) {
    let distance = peer.orbit ?? 0.02;
    if (peer.reach) {
      const [near, far] = peer.reach;
      const phase = ((Date.now() - startedAt) / 1000 / (peer.reachSeconds ?? 20)) * 2 * Math.PI;
      distance = near + ((far - near) * (1 - Math.cos(phase))) / 2;
    }
    const around = orbitPoint([player.x, player.y], distance, peer.lapSeconds ?? 30, index);
    return { alias: peer.alias, x: around.x, y: around.y, heading: around.heading };
  }

  // Where the proximity service hears each voice user.
  function voicePlayers() {
    const p = world.player;
    const at = orbitPoint(p.centre, p.radius, p.lapSeconds, 0);
    const own = [...enrolledAliases].map((alias) => ({ alias, ...at }));
    const peers = (world.voicePeers ?? []).map((peer, index) => voicePeerAt(peer, index, at));
    return [...own, ...peers];
  }

  function enroll() {
    const username = `VC-${randomBytes(3).toString('hex')}`;
    enrolledAliases.add(username);
    const enrollmentToken = options.voicePassword ?? randomBytes(12).toString('hex');
    return { username, enrollmentToken, ...voice };
  }

  function friendsView() {
    const f = world.friends;
    return {
      count: f.friends.length,
      limit: f.limit,
      visible: f.visible,
      incoming: f.incoming.map(({ name, code }) => ({ name, code })),
      friends: f.friends.map((friend, index) => {
        const entry = { ref: friend.ref, name: friend.name, status: friend.status };
        const peer = world.voicePeers?.[friend.voicePeer];
        if (friend.status === 'visible' && peer) {
          const p = world.player;
          const at = voicePeerAt(peer, friend.voicePeer, orbitPoint(p.centre, p.radius, p.lapSeconds, 0));
          entry.marker = { x: at.x, y: at.y };
        } else if (friend.status === 'visible') {
          const at = orbitPoint(world.player.centre, friend.orbit ?? 0.1, 55, index + 1);
          entry.marker = { x: at.x, y: at.y };
        }
        return entry;
      }),
    };
  }

  function storageView() {
    for (const [n, readsLeft] of claims) {
      if (readsLeft > 0) {
        claims.set(n, readsLeft - 1);
        continue;
      }
      const slot = world.storage.slots.find((s) => s.slot === n);
      if (slot && slot.state === 'pending') slot.state = 'stored';
      claims.delete(n);
    }
    const hideDino = ({ dino, ...shown }) => shown;
    return { slots: world.storage.slots.map(hideDino), inbox: world.storage.inbox.map(hideDino) };
  }

  function slotByNumber(n) {
    const slot = world.storage.slots.find((s) => s.slot === n);
    if (!slot) throw new ApiFailure(404, `There is no storage slot ${n}.`);
    return slot;
  }

  function fillSlot(slot, dino) {
    Object.assign(slot, {
      species: dino.species, growth: dino.growth ?? null, mutations: dino.mutations ?? [],
      parent_mutations: dino.parent_mutations ?? [], is_prime: dino.is_prime ?? false,
    });
  }

  function emptySlot(slot) {
    Object.assign(slot, { state: 'empty', species: '', growth: null, mutations: [], parent_mutations: [], is_prime: false });
  }

  function queueAction(body) {
    const action = body?.action;
    const record = { action, polls: 0, ...world.actionOutcome };
    if (action === 'store' || action === 'restore') {
      const slot = slotByNumber(body.slot);
      if (action === 'store' && slot.state !== 'empty') throw new ApiFailure(409, `Storage slot ${slot.slot} is not empty.`);
      if (action === 'restore' && slot.state !== 'stored') throw new ApiFailure(409, `Storage slot ${slot.slot} holds no dinosaur.`);
      if (!world.player.active) throw new ApiFailure(409, 'No live dinosaur is in the game.');
      record.slot = slot.slot;
      record.before = { ...slot };
      slot.state = 'pending';
    } else if (action === 'bring') {
      if (!Number.isInteger(body.argument)) throw new ApiFailure(400, 'A friend code is needed to bring a friend.');
    } else if (action !== 'slay' && action !== 'code') {
      throw new ApiFailure(400, `Unknown action ${action}.`);
    }
    if (action === 'code' && record.status === 'dispatched' && !record.result_text) {
      record.result_text = String(randomInt(0, 100000)).padStart(5, '0');
    }
    const id = `act-${randomBytes(6).toString('hex')}`;
    actions.set(id, record);
    return { action_id: id };
  }

  function settleAction(record) {
    if (record.slot === undefined) return;
    const slot = slotByNumber(record.slot);
    if (record.status === 'dispatched') {
      if (record.action === 'store') {
        fillSlot(slot, world.player);
        slot.state = 'stored';
      } else {
        emptySlot(slot);
      }
    } else {
      Object.assign(slot, record.before);
    }
  }

  function actionStatus(id) {
    const record = actions.get(id);
    if (!record) throw new ApiFailure(404, 'Unknown action.');
    record.polls += 1;
    if (record.polls < record.afterPolls) return { status: 'queued', result_text: '' };
    if (!record.settled) {
      record.settled = true;
      settleAction(record);
    }
    return { status: record.status, result_text: record.result_text ?? '' };
  }

  function claimReward(id) {
    const index = world.storage.inbox.findIndex((reward) => String(reward.id) === id);
    if (index < 0) throw new ApiFailure(404, 'That reward is no longer in your reward box.');
    const slot = world.storage.slots.find((s) => s.state === 'empty');
    if (!slot) throw new ApiFailure(409, 'Free a storage slot before redeeming this reward.');
    const [reward] = world.storage.inbox.splice(index, 1);
    fillSlot(slot, reward.dino ?? { species: reward.title });
    slot.state = 'pending';
    claims.set(slot.slot, world.rewardSettleReads);
    return { slot: { slot: slot.slot } };
  }

  function friendAction(body) {
    const f = world.friends;
    const action = body?.action;
    switch (action) {
      case 'code': {
        const code = String(randomInt(0, 100000)).padStart(5, '0');
        return { message: `Your friend code is ${code}. It expires in 60 seconds.` };
      }
      case 'redeem': {
        const owner = f.openCodes[body.code];
        if (!owner) throw new ApiFailure(404, 'That friend code is not valid or has expired.');
        delete f.openCodes[body.code];
        return { message: `Friend request sent to ${owner}.` };
      }
      case 'accept':
      case 'decline': {
        const index = f.incoming.findIndex((r) => r.code === body.code);
        if (index < 0) throw new ApiFailure(404, 'That friend request is no longer open.');
        if (action === 'accept' && f.friends.length >= f.limit) throw new ApiFailure(409, 'Your friend list is full.');
        const [request] = f.incoming.splice(index, 1);
        if (action === 'decline') return { message: `Declined the request from ${request.name}.` };
        f.friends.push({ ref: `friend-${randomBytes(4).toString('hex')}`, name: request.name, status: 'not_spawned' });
        return { message: `You and ${request.name} are now friends.` };
      }
      case 'remove': {
        const index = f.friends.findIndex((friend) => friend.ref === body.ref);
        if (index < 0) throw new ApiFailure(404, 'That friend is not on your list.');
        const [friend] = f.friends.splice(index, 1);
        return { message: `${friend.name} was removed from your friends.` };
      }
      case 'visible':
      case 'invisible':
        f.visible = action === 'visible';
        return { message: f.visible ? 'Friends can see you on their map.' : 'You are hidden from friends.' };
      default:
        throw new ApiFailure(400, `Unknown friend action ${action}.`);
    }
  }

  function startPairing() {
    const pairId = `pair-${randomBytes(6).toString('hex')}`;
    const code = `${randomBytes(2).toString('hex').toUpperCase()}-${String(randomInt(0, 10000)).padStart(4, '0')}`;
    const pairing = { pairId, code, secret: randomBytes(16).toString('hex'), token: null };
    pairings.set(pairId, pairing);
    return {
      code,
      verification_url: `${origin}/pair?code=${encodeURIComponent(code)}`,
      pair_id: pairId,
      device_secret: pairing.secret,
    };
  }

  function pairingStatus(query) {
    const pairing = pairings.get(query.get('pair_id'));
    if (!pairing || pairing.secret !== query.get('secret')) throw new ApiFailure(404, 'Unknown pairing.');
    return pairing.token ? { status: 'approved', token: pairing.token } : { status: 'pending' };
  }

  function approve({ pair_id: pairId, code }) {
    const pairing = pairId ? pairings.get(pairId) : [...pairings.values()].find((p) => p.code === code);
    if (!pairing) return false;
    pairing.token ??= newToken();
    return true;
  }

  // method, path (without the API base and query) -> handler(query, body)
  const routes = {
    'POST /companion/pair': { auth: false, run: () => startPairing() },
    'GET /companion/pair/status': { auth: false, run: (query) => pairingStatus(query) },
    'GET /companion/state': { run: () => playerState() },
    'GET /companion/prime': { run: () => ({ ...world.prime }) },
    'GET /companion/storage': { run: () => storageView() },
    'GET /companion/friends': { run: () => friendsView() },
    'POST /companion/friends/action': { run: (query, body) => friendAction(body) },
    'POST /companion/voice/enrollment': { run: () => enroll() },
    'POST /companion/action': { run: (query, body) => queueAction(body) },
    'GET /companion/action/status': { run: (query) => actionStatus(query.get('action_id')) },
  };

  function routeFor(method, path) {
    const claim = /^\/companion\/inbox\/([^/]+)\/claim-storage$/.exec(path);
    if (method === 'POST' && claim) {
      const id = decodeURIComponent(claim[1]);
      return { run: () => claimReward(id) };
    }
    return routes[`${method} ${path}`];
  }

  function takeScript(method, path) {
    const rule = scripted.find((r) => (r.method ?? method) === method && r.path === path);
    if (!rule) return null;
    if (rule.times !== undefined && --rule.times <= 0) scripted = scripted.filter((r) => r !== rule);
    return rule;
  }

  async function answerScripted(rule, response) {
    if (rule.hang) return; // never answers; the socket stays open until the server closes
    if (rule.delay) await new Promise((resolve) => setTimeout(resolve, rule.delay));
    if (rule.raw !== undefined) {
      response.writeHead(rule.status ?? 200, { 'Content-Type': 'text/plain' });
      response.end(rule.raw);
      return;
    }
    if (rule.body === undefined) {
      response.writeHead(rule.status ?? 200);
      response.end();
      return;
    }
    sendJson(response, rule.status ?? 200, rule.body);
  }

  async function handleApi(request, response, url, text) {
    const path = url.pathname.slice(API_PREFIX.length);
    const authorization = request.headers.authorization ?? null;
    log.push({
      method: request.method, path, query: Object.fromEntries(url.searchParams), authorization,
      contentType: request.headers['content-type'] ?? null, accept: request.headers.accept ?? null,
      body: text === '' ? null : text, at: Date.now(),
    });
    const rule = takeScript(request.method, path);
    if (rule) return answerScripted(rule, response);
    const route = routeFor(request.method, path);
    if (!route) return sendJson(response, 404, { error: 'not_found' });
    if (route.auth !== false) {
      const token = authorization?.startsWith('Bearer ') ? authorization.slice(7) : null;
      if (!token || !tokens.has(token)) return sendJson(response, 401, { message: SESSION_ENDED });
    }
    try {
      sendJson(response, 200, route.run(url.searchParams, parseJson(text)));
    } catch (error) {
      if (!(error instanceof ApiFailure)) throw error;
      sendJson(response, error.status, { message: error.message });
    }
  }

  function approvalPage(url, response) {
    const code = url.searchParams.get('code') ?? '';
    const safe = code.replace(/[^A-Za-z0-9-]/g, '');
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end(`<!doctype html><meta charset="utf-8"><title>Approve Tarnwick Companion</title>
<body style="font-family:sans-serif;background:#111;color:#eee;padding:40px">
<h1>Local stand-in back end</h1><p>Approve the companion showing the code <b>${safe}</b>?</p>
<form method="post" action="/pair/approve"><input type="hidden" name="code" value="${safe}">
<button style="font-size:18px;padding:8px 20px">Approve ${safe}</button></form></body>`);
  }

  async function handleTestHook(request, response, url, text) {
    const body = parseJson(text) ?? {};
    const hook = `${request.method} ${url.pathname}`;
    switch (hook) {
      case 'POST /__test/approve':
        return sendJson(response, approve(body) ? 200 : 404, {});
      case 'POST /__test/token':
        return sendJson(response, 200, { token: newToken() });
      case 'POST /__test/revoke':
        endSessions();
        return sendJson(response, 200, {});
      case 'POST /__test/script':
        scripted.push(body);
        return sendJson(response, 200, {});
      case 'POST /__test/unscript':
        scripted = [];
        return sendJson(response, 200, {});
      case 'GET /__test/requests':
        return sendJson(response, 200, log);
      case 'DELETE /__test/requests':
        log = [];
        return sendJson(response, 200, {});
      case 'PUT /__test/world':
        world = { ...world, ...body };
        return sendJson(response, 200, {});
      default:
        return sendJson(response, 404, { error: 'no such hook' });
    }
  }

  async function handle(request, response) {
    const url = new URL(request.url, 'http://stand-in');
    const text = await readBody(request);
    if (url.pathname.startsWith(`${API_PREFIX}/`)) return handleApi(request, response, url, text);
    if (url.pathname.startsWith('/__test/')) return handleTestHook(request, response, url, text);
    if (request.method === 'GET' && url.pathname === '/pair') return approvalPage(url, response);
    if (request.method === 'POST' && url.pathname === '/pair/approve') {
      const code = new URLSearchParams(text).get('code');
      const approved = approve({ code });
      response.writeHead(approved ? 200 : 404, { 'Content-Type': 'text/plain; charset=utf-8' });
      return response.end(approved ? 'Approved. You can go back to Tarnwick Companion.' : 'Unknown pairing code.');
    }
    return sendJson(response, 404, { error: 'not_found' });
  }

  const server = createServer((request, response) => {
    handle(request, response).catch((error) => {
      console.error('stand-in back end:', error);
      if (!response.headersSent) sendJson(response, 500, { message: 'Stand-in back end failed' });
    });
  });

  return {
    server,
    async listen(port = 0, host = '127.0.0.1') {
      origin = `http://${host}:${await listenOn(server, port, host)}`;
      if (falloff) {
        voice.falloffHost = host;
        voice.falloffPort = await falloff.listen(options.falloff.port ?? 0, host);
      }
      return origin;
    },
    get origin() { return origin; },
    async close() {
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
      if (falloff) await falloff.close();
    },
    // the proximity service run with the option `falloff`
    falloff,
    // in-process handles for tests
    approve,
    issueToken: newToken,
    revokeTokens: endSessions,
    script: (rule) => scripted.push({ ...rule }),
    unscript: () => { scripted = []; },
    requests: (filter = {}) => log.filter((r) => Object.entries(filter).every(([k, v]) => r[k] === v)),
    clearRequests: () => { log = []; },
    get world() { return world; },
    pairings: () => [...pairings.values()],
  };
}

function parseArgs(argv) {
  const options = { port: 27800, host: '127.0.0.1' };
  const names = { '--port': 'port', '--host': 'host', '--voice-host': 'voiceHost', '--voice-port': 'voicePort',
    '--voice-password': 'voicePassword', '--voice-peer': 'voicePeer', '--falloff-host': 'falloffHost',
    '--falloff-port': 'falloffPort', '--falloff-key': 'falloffKey', '--falloff-service': 'falloff',
    '--sessions': 'sessionsFile' };
  for (let i = 0; i < argv.length; i += 2) {
    const name = names[argv[i]];
    if (!name || argv[i + 1] === undefined) throw new Error(`unknown or incomplete option ${argv[i]}`);
    if (name === 'falloff') options.falloff = { port: Number(argv[i + 1]) };
    else options[name] = /port$/i.test(name) ? Number(argv[i + 1]) : argv[i + 1];
  }
  return options;
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const options = parseArgs(process.argv.slice(2));
  const backend = createBackend(options);
  const origin = await backend.listen(options.port, options.host);
  console.log(`stand-in back end listening on ${origin}`);
  if (backend.falloff) console.log(`stand-in proximity service listening on ${options.host}:${backend.falloff.port}`);
  const stop = () => backend.close().then(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}
