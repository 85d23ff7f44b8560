// The Game Commands panel's markup, texts and decisions, and the run of one
// command from its post to its outcome. No DOM here: the back end, the status
// line, the code display and the clock come in through `deps`.
import { acceptedActionId, followAction } from './actions.js';
import { fiveDigitCode } from './codes.js';
import { errorText } from './text.js';

export const COMMAND_POLL_MS = 400;
export const COMMAND_LIMIT_MS = 12000;
export const TELEPORT_CODE_SECONDS = 60;

export const COMMAND_TEXTS = {
  notLinked: 'Connect your Steam account before using game commands.',
  sending: 'Sending this one-time action to your live dinosaur…',
  codeGenerated: 'Teleport code generated. Share it with the friend who will bring you to them.',
  codeNotConfirmed: 'The game did not generate a code. Check the private in-game chatbox for the reason.',
  bringDelivered: 'Bring request delivered. Watch the private in-game chatbox for the result.',
  slayDelivered: 'Slay request delivered to your current dinosaur.',
  timedOut: 'The live game bridge did not accept this action in time.',
  badBringCode: 'Enter the five-digit code shown to your friend.',
};

export const SLAY_QUESTION = {
  title: 'Slay your current dinosaur?',
  text: 'This immediately kills your active dinosaur and cannot be undone.',
};

export const IDLE_CODE = '— — — — —';
export const IDLE_EXPIRY = 'Generate a code when you are ready';
export const EXPIRED_CODE_TEXT = 'Expired — generate a new code';

export function expiryText(secondsLeft) {
  return secondsLeft > 0 ? `Valid for ${secondsLeft} seconds` : EXPIRED_CODE_TEXT;
}

/** The number a bring code goes as (00420 goes as 420), or null when the typed text is no code. */
export function bringArgument(typed) {
  const code = fiveDigitCode(typed);
  return code === null ? null : Number(code);
}

/**
 * What a status poll means for a command: an outcome { text, code? } once the
 * game took it, undefined to poll on. A code command whose answer carries no
 * five-digit code yet polls on; "code_not_confirmed" ends it as a failure.
 */
export function gameCommandOutcome(command, status) {
  if (status.status !== 'dispatched') return undefined;
  if (command === 'code') {
    const text = status.result_text === undefined || status.result_text === null ? '' : String(status.result_text);
    if (/^[0-9]{5}$/.test(text)) return { text: COMMAND_TEXTS.codeGenerated, code: text };
    if (text === 'code_not_confirmed') throw new Error(COMMAND_TEXTS.codeNotConfirmed);
    return undefined;
  }
  if (command === 'bring') return { text: COMMAND_TEXTS.bringDelivered };
  if (command === 'slay') return { text: COMMAND_TEXTS.slayDelivered };
  return undefined;
}

/**
 * Sends one command and follows it to one status line.
 * deps:
 *   isConnected(), sendGameAction(command, argument), getActionStatus(id)
 *   showStatus(text, error)     the panel's status line
 *   showTeleportCode(code)
 *   clock                       { now(), sleep(ms) }; the real one when absent
 */
export async function followGameCommand(command, argument, deps) {
  try {
    if (!(await deps.isConnected())) {
      deps.showStatus(COMMAND_TEXTS.notLinked, true);
      return;
    }
    deps.showStatus(COMMAND_TEXTS.sending);
    const actionId = acceptedActionId(await deps.sendGameAction(command, argument));
    const outcome = await followAction(actionId, {
      getActionStatus: deps.getActionStatus,
      decide: (status) => gameCommandOutcome(command, status),
      pollMs: COMMAND_POLL_MS,
      limitMs: COMMAND_LIMIT_MS,
      clock: deps.clock,
    });
    if (outcome === undefined) throw new Error(COMMAND_TEXTS.timedOut);
    if (outcome.code !== undefined) deps.showTeleportCode(outcome.code);
    deps.showStatus(outcome.text);
  } catch (error) {
    deps.showStatus(errorText(error), true);
  }
}

export const commandsPanelMarkup = `
  <div class="section-head commands-intro">
    <div>
      <h1>Game Commands</h1>
      <p>Immediate, Steam-bound actions for your currently active dinosaur. Results are returned privately in the in-game chatbox.</p>
    </div>
  </div>
  <div id="command-status" class="inline-status"></div>
  <div class="command-grid">
    <article class="command-card danger-command">
      <div>
        <h2>Slay</h2>
        <p>Immediately slay your current dinosaur. This cannot be undone.</p>
      </div>
      <button id="command-slay" class="danger" type="button">Slay current dino</button>
    </article>
    <article class="command-card teleport-code-card">
      <div>
        <h2>Teleport Code</h2>
        <p>Create a private five-digit code for a friend who wants to bring you to their location.</p>
        <div class="teleport-code-display">
          <small class="caption">Your active code</small>
          <strong id="teleport-code-value">${IDLE_CODE}</strong>
          <span id="teleport-code-expiry">${IDLE_EXPIRY}</span>
        </div>
      </div>
      <button id="command-code" type="button">Generate code</button>
    </article>
    <article class="command-card">
      <div>
        <h2>Bring</h2>
        <p>Enter your friend's five-digit code to bring them to your location. Both dinosaurs must be the same species.</p>
      </div>
      <div class="bring-control">
        <input id="bring-code" class="code-field" type="text" inputmode="numeric" maxlength="5" placeholder="12345" autocomplete="off" aria-label="Five-digit teleport code">
        <button id="command-bring" type="button">Bring to me</button>
      </div>
    </article>
  </div>`;
