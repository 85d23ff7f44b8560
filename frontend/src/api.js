// The back-end API client: every request to the Tarnwick back end goes through
// apiRequest, which sends it through the shell's HTTP bridge.
import { DEFAULT_API_ORIGIN } from '../api-origin.mjs';
import { httpFetch, tokenStore } from './shell.js';

/* global __TARNWICK_API_ORIGIN__ */
export const API_ORIGIN =
  typeof __TARNWICK_API_ORIGIN__ === 'string' ? __TARNWICK_API_ORIGIN__ : DEFAULT_API_ORIGIN;
export const API_BASE = `${API_ORIGIN}/garage-api/v1`;

export const TOKEN_KEY = 'tarnwick.companion.token.v1';

const EMPTY_BODY = '{}';
const q = encodeURIComponent;

// The operations as requests: path, method, body text and whether the bearer
// token goes with them. Kept apart from sending so they can be checked alone.
export const requests = {
  startPair: () => ({ path: '/companion/pair', method: 'POST', body: EMPTY_BODY, authenticated: false }),
  checkPair: (pairId, secret) => ({
    path: `/companion/pair/status?pair_id=${q(pairId)}&secret=${q(secret)}`,
    method: 'GET',
    authenticated: false,
  }),
  getState: () => ({ path: '/companion/state', method: 'GET', authenticated: true }),
  getPrime: () => ({ path: '/companion/prime', method: 'GET', authenticated: true }),
  getStorage: () => ({ path: '/companion/storage', method: 'GET', authenticated: true }),
  getFriends: () => ({ path: '/companion/friends', method: 'GET', authenticated: true }),
  sendFriendAction: (action, value) => {
    const body = { action };
    if (value !== undefined && value !== null) body[action === 'remove' ? 'ref' : 'code'] = value;
    return { path: '/companion/friends/action', method: 'POST', body: JSON.stringify(body), authenticated: true };
  },
  enrollVoice: () => ({ path: '/companion/voice/enrollment', method: 'POST', body: EMPTY_BODY, authenticated: true }),
  sendSlotAction: (action, slot) => ({
    path: '/companion/action',
    method: 'POST',
    body: JSON.stringify({ action, slot }),
    authenticated: true,
  }),
  sendGameAction: (action, argument) => {
    const body = { action };
    if (action === 'bring') body.argument = Number(argument);
    return { path: '/companion/action', method: 'POST', body: JSON.stringify(body), authenticated: true };
  },
  getActionStatus: (actionId) => ({
    path: `/companion/action/status?action_id=${q(actionId)}`,
    method: 'GET',
    authenticated: true,
  }),
  claimStorage: (rewardId) => ({
    path: `/companion/inbox/${q(rewardId)}/claim-storage`,
    method: 'POST',
    body: EMPTY_BODY,
    authenticated: true,
  }),
};

// The request as the HTTP bridge takes it. `token` is sent as a bearer token
// when given.
export function buildHttpRequest(path, { method = 'GET', body, headers = [] } = {}, token = null) {
  const all = [...headers, ['Accept', 'application/json']];
  const hasBody = body !== undefined && body !== null;
  if (hasBody) all.push(['Content-Type', 'application/json']);
  if (token) all.push(['Authorization', `Bearer ${token}`]);
  return { method, url: `${API_BASE}${path}`, headers: all, body: hasBody ? body : null };
}

// An answer body as the client reads it: JSON, or an empty object when the
// body is empty or not JSON.
export function parseAnswerBody(text) {
  try {
    const value = JSON.parse(text);
    return value ?? {};
  } catch {
    return {};
  }
}

function nonEmptyText(value) {
  if (value === undefined || value === null || value === '') return null;
  return String(value);
}

// The text of a failure answer.
export function failureMessage(status, parsed) {
  const body = parsed && typeof parsed === 'object' ? parsed : {};
  return nonEmptyText(body.message) ?? nonEmptyText(body.error) ?? `HTTP ${status}`;
}

export async function readToken() {
  const token = await tokenStore.get();
  return token ? token : null;
}

export async function isConnected() {
  return (await readToken()) !== null;
}

export function clearToken() {
  return tokenStore.delete();
}

// A 401 ends the session that was sent; a token stored meanwhile (a new
// pairing in another window) stays. The store compares and deletes in one
// step, so a token stored between a read and a delete cannot be lost.
function dropTokenIfStill(sentToken) {
  return tokenStore.delete(sentToken);
}

export async function apiRequest(path, options = {}, authenticated = true) {
  let token = null;
  if (authenticated) {
    token = await readToken();
    if (!token) throw new Error('not_connected');
  }
  const response = await httpFetch(buildHttpRequest(path, options, token));
  const parsed = parseAnswerBody(response.body);
  if (response.status < 200 || response.status > 299) {
    if (response.status === 401 && authenticated) await dropTokenIfStill(token);
    throw new Error(failureMessage(response.status, parsed));
  }
  return parsed;
}

function send({ path, method, body, authenticated }) {
  return apiRequest(path, { method, body }, authenticated);
}

export const startPair = () => send(requests.startPair());
export const getState = () => send(requests.getState());
export const getPrime = () => send(requests.getPrime());
export const getStorage = () => send(requests.getStorage());
export const getFriends = () => send(requests.getFriends());
export const sendFriendAction = (action, value) => send(requests.sendFriendAction(action, value));
export const enrollVoice = () => send(requests.enrollVoice());
export const sendSlotAction = (action, slot) => send(requests.sendSlotAction(action, slot));
export const sendGameAction = (action, argument) => send(requests.sendGameAction(action, argument));
export const getActionStatus = (actionId) => send(requests.getActionStatus(actionId));
export const claimStorage = (rewardId) => send(requests.claimStorage(rewardId));

// True once the pairing was approved; the token is stored before it answers.
export async function checkPair(pairId, secret) {
  const answer = await send(requests.checkPair(pairId, secret));
  const token = answer && typeof answer.token === 'string' ? answer.token : '';
  if (!token) return false;
  await tokenStore.set(token);
  return true;
}

// Older builds kept the token in local storage: move it into the protected
// store, and drop the local copy only once the store has accepted it.
export async function moveTokenToProtectedStore(storage) {
  const legacy = storage.getItem(TOKEN_KEY);
  if (legacy === null) return;
  if (legacy !== '') await tokenStore.set(legacy);
  storage.removeItem(TOKEN_KEY);
}
