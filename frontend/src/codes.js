// Five-digit codes that users type: friend codes and the teleport codes that
// bring a friend. No DOM here.

// The code as typed, when it is exactly five ASCII digits (blanks around it
// ignored); null otherwise. Full-width and other non-ASCII digits are refused:
// the back end takes only 0 to 9.
export function fiveDigitCode(typed) {
  const code = String(typed ?? '').trim();
  return /^[0-9]{5}$/.test(code) ? code : null;
}
