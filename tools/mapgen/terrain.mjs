// The placeholder island: a smooth, seeded elevation field over the image,
// shared by the basemap painter and by the placement of layer entries, so
// that generated places sit on land.
import { createRandom } from './random.mjs';

const LATTICE = 64;

function createValueNoise(random) {
  const values = new Float64Array(LATTICE * LATTICE);
  for (let i = 0; i < values.length; i += 1) values[i] = random.next();
  const at = (i, j) => values[((j & (LATTICE - 1)) * LATTICE) + (i & (LATTICE - 1))];
  const smooth = (t) => t * t * (3 - 2 * t);
  return (x, y) => {
    const i = Math.floor(x);
    const j = Math.floor(y);
    const tx = smooth(x - i);
    const ty = smooth(y - j);
    const top = at(i, j) + (at(i + 1, j) - at(i, j)) * tx;
    const bottom = at(i, j + 1) + (at(i + 1, j + 1) - at(i, j + 1)) * tx;
    return top + (bottom - top) * ty;
  };
}

/** Elevation above which a point counts as land. */
export const SHORE_LEVEL = 0.42;

/**
 * Answers elevation(across, down), both fractions of the image (0 at the
 * left and top edges), roughly 0 (deep sea) to 1 (highland).
 */
export function createTerrain(seed) {
  const coarse = createValueNoise(createRandom(seed));
  const fine = createValueNoise(createRandom(seed ^ 0x5bd1e995));
  return (across, down) => {
    const dx = across - 0.5;
    const dy = down - 0.5;
    const distance = Math.sqrt(dx * dx + dy * dy);
    return 0.92 - 1.15 * distance
      + 0.38 * (coarse(across * 5, down * 5) - 0.5)
      + 0.14 * (fine(across * 13, down * 13) - 0.5);
  };
}
