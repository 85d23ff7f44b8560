// How outside values reach markup and how failures become texts for the user.

const ENTITIES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// Text form of any value with the five markup characters replaced; null and
// undefined give the empty text.
export function escapeHtml(value) {
  return String(value ?? '').replace(/[&<>"']/g, (ch) => ENTITIES[ch]);
}

// The full text form of a failure: "Kind: message" for an error object
// ("Error: message" for a plain one), the text itself for a native command's
// or the HTTP bridge's failure text.
export function fullErrorText(error) {
  return String(error);
}

// A failure as shown in panels: the full text with its first "Error: " taken
// out. Only a whole word counts, so "TypeError: x" stays readable.
export function errorText(error) {
  return fullErrorText(error).replace(/(?<![A-Za-z0-9_])Error: /, '');
}

// A failure text that another sentence follows: ended with a full stop
// unless it already ends a sentence.
export function asSentence(text) {
  const trimmed = String(text).trimEnd();
  return /[.!?…]$/.test(trimmed) ? trimmed : `${trimmed}.`;
}
