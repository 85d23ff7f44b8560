// The Game Commands panel: slay, teleport code with its countdown, and bring.
import { getActionStatus, isConnected, sendGameAction } from './api.js';
import {
  COMMAND_TEXTS, SLAY_QUESTION, TELEPORT_CODE_SECONDS, bringArgument, expiryText, followGameCommand,
} from './commands-view.js';
import { byId, confirmDialog, statusLine } from './dom.js';
import './commands.css';

let teleportCountdown = null;

export const showCommandStatus = statusLine('command-status');

/** Shows a new teleport code, valid for 60 s; a code shown before stops counting. */
export function showTeleportCode(code) {
  if (teleportCountdown !== null) clearInterval(teleportCountdown);
  const value = byId('teleport-code-value');
  const expiry = byId('teleport-code-expiry');
  value.textContent = code;
  value.classList.add('active');
  let secondsLeft = TELEPORT_CODE_SECONDS;
  expiry.textContent = expiryText(secondsLeft);
  const timer = setInterval(() => {
    secondsLeft -= 1;
    expiry.textContent = expiryText(secondsLeft);
    if (secondsLeft > 0) return;
    clearInterval(timer);
    teleportCountdown = null;
    value.classList.remove('active');
  }, 1000);
  teleportCountdown = timer;
}

/** Sends one command to the live dinosaur and follows it to its outcome. */
export function runGameCommand(command, argument) {
  return followGameCommand(command, argument, {
    isConnected, sendGameAction, getActionStatus, showStatus: showCommandStatus, showTeleportCode,
  });
}

export function initCommandsPanel() {
  byId('command-slay').addEventListener('click', async () => {
    if (await confirmDialog(SLAY_QUESTION.title, SLAY_QUESTION.text)) runGameCommand('slay');
  });
  byId('command-code').addEventListener('click', () => runGameCommand('code'));
  byId('command-bring').addEventListener('click', () => {
    const argument = bringArgument(byId('bring-code').value);
    if (argument === null) {
      showCommandStatus(COMMAND_TEXTS.badBringCode, true);
      return;
    }
    runGameCommand('bring', argument);
  });
}
