// Small DOM helpers shared by the panels.

export function byId(id) {
  return document.getElementById(id);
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
    line.textContent = text ?? '';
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
