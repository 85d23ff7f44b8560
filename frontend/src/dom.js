// Small DOM helpers shared by the panels.

export function byId(id) {
  return document.getElementById(id);
}

// Writes made only when the value differs from what the element shows now.
// The loops repaint every few hundred milliseconds, and every write, even of
// the same text, makes the web engine lay out and repaint what lies under it
// (over a map that is the whole map). The comparison is with the element
// itself, never with a remembered value, so a line that another step
// overwrote meanwhile is still put back.

/** Sets the element's text; answers whether it changed. A missing element is ignored. */
export function setText(element, text) {
  const value = text === null || text === undefined ? '' : String(text);
  if (!element || element.textContent === value) return false;
  element.textContent = value;
  return true;
}

/** setText for the element with the given id. */
export function setTextById(id, text) {
  return setText(byId(id), text);
}

/** Sets a property (`disabled`, `hidden`, `checked`, `value`) only when it differs. */
export function setProperty(element, name, value) {
  if (!element || element[name] === value) return false;
  element[name] = value;
  return true;
}

/** Sets one inline style property only when it differs. */
export function setStyle(element, name, value) {
  if (!element || element.style[name] === value) return false;
  element.style[name] = value;
  return true;
}

let markupParser = null;

/**
 * Replaces the element's content with markup only when the result would
 * differ from what it holds now (both serialised by the engine, so the
 * comparison does not depend on how the markup text was written). Answers
 * whether it was replaced, so callers rewire the new content's handlers.
 */
export function setMarkup(element, markup) {
  if (!element) return false;
  markupParser ??= document.createElement('template');
  markupParser.innerHTML = markup;
  const normalised = markupParser.innerHTML;
  markupParser.innerHTML = '';
  if (element.innerHTML === normalised) return false;
  element.innerHTML = normalised;
  return true;
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// A status line setter for the element with the given id: the text replaces
// the line, the class "error" marks a failure, the empty text clears it.
export function statusLine(id) {
  return (text, error = false) => {
    const line = byId(id);
    if (!line) return;
    setText(line, text);
    line.classList.toggle('error', error === true);
  };
}

let openQuestion = null;

// Asks a yes/no question in the dashboard's dialog. "Continue" answers true,
// "Cancel" false; nothing else closes it. A question still open when the next
// one is asked is answered false.
export function confirmDialog(title, text) {
  const dialog = byId('dialog');
  if (openQuestion) openQuestion(false);
  byId('dialog-title').textContent = title;
  byId('dialog-copy').textContent = text;
  dialog.hidden = false;
  return new Promise((resolve) => {
    const answer = (value) => {
      if (openQuestion !== answer) return;
      openQuestion = null;
      dialog.hidden = true;
      resolve(value);
    };
    openQuestion = answer;
    byId('dialog-confirm').onclick = () => answer(true);
    byId('dialog-cancel').onclick = () => answer(false);
  });
}
