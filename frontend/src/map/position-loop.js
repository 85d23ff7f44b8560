// The live position loop of a map view: every 500 ms it asks the back end
// where the player is, and at most every 2 s where the friends are, and moves
// the markers. One tick at a time: a tick still waiting for its answers makes
// the next ones do nothing; ticks are never queued. No DOM or map library
// here: what the loop touches comes in through `deps`.
import { UNLINKED_READOUTS } from './markup.js';

export const POSITION_INTERVAL_MS = 500;
export const FRIENDS_INTERVAL_MS = 2000;

const isFiniteNumber = (value) => typeof value === 'number' && Number.isFinite(value);

/** The heading to draw: the answer's, or 0 when it is missing or not a finite number. */
export function headingOf(state) {
  return isFiniteNumber(state.heading) ? state.heading : 0;
}

/** "Heading {n}°", n rounded to the nearest whole degree, halves upward. */
export function headingReadout(heading) {
  const degrees = Math.round(heading);
  return `Heading ${degrees === 0 ? 0 : degrees}\u00b0`;
}

/**
 * The position an answer puts on the map, or null. A position that is not a
 * pair of finite numbers counts as no position, so a bad answer removes the
 * arrow instead of breaking the map.
 */
export function playerPositionOf(state) {
  if (state?.active !== true || !isFiniteNumber(state.x) || !isFiniteNumber(state.y)) return null;
  return { x: state.x, y: state.y, heading: headingOf(state) };
}

/**
 * deps:
 *   minimap          true in the minimap window
 *   isConnected()    promise of whether an account is linked
 *   getState(), getFriends()   the back end's answers
 *   paintConnection(linked, live)
 *   renderFriends(answer)      dashboard only: the Friends panel
 *   setText(id, text)          writes a readout; a missing element is ignored
 *   now()                      milliseconds
 */
export function createPositionLoop(view, deps) {
  const now = deps.now ?? Date.now;
  let busy = false;
  let nextFriendsRefresh = 0;

  function showUnlinked() {
    view.clearPlayer();
    view.updateFriends([]);
    deps.paintConnection(false, false);
    for (const [id, text] of Object.entries(UNLINKED_READOUTS)) deps.setText(id, text);
  }

  async function refreshFriends() {
    if (now() < nextFriendsRefresh) return;
    nextFriendsRefresh = now() + FRIENDS_INTERVAL_MS;
    try {
      const answer = await deps.getFriends();
      view.updateFriends(answer?.friends);
      if (!deps.minimap) deps.renderFriends?.(answer);
    } catch {
      view.updateFriends([]);
    }
  }

  async function showState() {
    const state = await deps.getState();
    // Unlinked while the answer was on its way (Disconnect, or a 401 to
    // another request): a stale answer must not paint the account linked.
    if (!(await deps.isConnected())) {
      showUnlinked();
      return;
    }
    const live = state?.active === true;
    deps.paintConnection(true, live);
    await refreshFriends();
    if (deps.minimap) deps.setText('mini-status', live ? 'LIVE' : 'WAITING');
    else deps.setText('map-status', live ? 'Live player' : 'Join the game with a dinosaur');
    const position = playerPositionOf(state);
    if (position) {
      view.updatePlayer(position);
      if (!deps.minimap) deps.setText('heading-readout', headingReadout(position.heading));
    } else {
      view.clearPlayer();
    }
  }

  // After a failed tick: a 401 has by then deleted the token, so this shows
  // not linked and later ticks send nothing.
  async function showFailure() {
    view.clearPlayer();
    let linked = false;
    try {
      linked = await deps.isConnected();
    } catch {
      linked = false;
    }
    if (linked) deps.paintConnection(true, false);
    else showUnlinked();
  }

  async function tick() {
    if (busy) return;
    busy = true;
    try {
      if (!(await deps.isConnected())) showUnlinked();
      else await showState();
    } catch {
      await showFailure();
    } finally {
      busy = false;
    }
  }

  return {
    tick,
    start(setTimer = globalThis.setInterval) {
      tick();
      setTimer(tick, POSITION_INTERVAL_MS);
    },
  };
}
