// Seeded pseudo-random numbers (mulberry32), so every run of the generator
// gives the same pack.
export function createRandom(seed) {
  let state = seed >>> 0;
  const next = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return {
    /** A float in [0, 1). */
    next,
    /** A float in [min, max). */
    between: (min, max) => min + (max - min) * next(),
    /** An integer in [min, max]. */
    integer: (min, max) => min + Math.floor((max - min + 1) * next()),
    /** One element of `items`. */
    pick: (items) => items[Math.floor(items.length * next())],
  };
}
