// Every window loads the same page; the window's label picks what it shows.
export function viewForLabel(label) {
  if (label === 'minimap') return 'minimap';
  if (label === 'prime-overlay') return 'prime-overlay';
  return 'dashboard';
}
