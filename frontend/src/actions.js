// Queued game actions (store, restore, slay, code, bring): the back end
// accepts one with an id, then answers status polls until the game took it,
// it failed, or it expired. The Storage and Commands panels follow their
// actions the same way, each with its own timings. No DOM here; the clock is
// injected so the loop can be tested tick by tick.

export const UNNAMED_ACTION_TEXT = 'The back end accepted the action without naming it.';
export const EXPIRED_ACTION_TEXT = 'The action expired without running.';

// The id of an accepted action. An answer that names none fails at once:
// polling "undefined" could only end in a misleading time-out.
export function acceptedActionId(answer) {
  const id = answer?.action_id;
  if (id === undefined || id === null || id === '') throw new Error(UNNAMED_ACTION_TEXT);
  return id;
}

export const realClock = {
  now: () => Date.now(),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
};

/**
 * Polls one action: while the deadline (now + limitMs, set when this starts)
 * has not passed, waits pollMs, then asks for the status. A "failed" or
 * "expired" status throws its result_text (or the expired text when it is
 * empty or no text); `decide(status)` turns any other status into an outcome, or
 * undefined to poll again. The deadline is tested before each wait, so a poll
 * under way when it passes still counts. Answers the outcome, or undefined
 * when the deadline passed without one.
 */
export async function followAction(actionId, { getActionStatus, decide, pollMs, limitMs, clock = realClock }) {
  const deadline = clock.now() + limitMs;
  while (clock.now() < deadline) {
    await clock.sleep(pollMs);
    const status = (await getActionStatus(actionId)) ?? {};
    if (status.status === 'failed' || status.status === 'expired') {
      // Only a text is the back end's reason; anything else would show as "[object Object]".
      const reason = status.result_text;
      throw new Error(typeof reason === 'string' && reason !== '' ? reason : EXPIRED_ACTION_TEXT);
    }
    const outcome = decide(status);
    if (outcome !== undefined) return outcome;
  }
  return undefined;
}
