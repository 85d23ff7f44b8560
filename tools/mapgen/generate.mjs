#!/usr/bin/env node
// Writes the placeholder Gateway map pack (manifest.json, layers.json,
// basemap.webp) into the folder given as the only argument. The same seed and
// the same Debian libwebp give the same bytes on every run.
//
//   node tools/mapgen/generate.mjs map-packs/gateway-v0.21.772
import { createHash } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { encodeWebp, paintBasemap } from './basemap.mjs';
import { buildLayers } from './layers.mjs';
import {
  CENTIMETRES_PER_SIMPLE_UNIT, IMAGE_HEIGHT, IMAGE_NAME, IMAGE_WIDTH, PACK_ID, SEED, SIMPLE_CODE_BOUNDS,
  WEBP_METHOD, WEBP_QUALITY,
} from './pack.mjs';
import { createTerrain } from './terrain.mjs';

const PLACEHOLDER_ADDRESS = 'https://placeholder.invalid/tarnwick/map-packs/gateway-v0.21.772';

export function buildManifest(sha256) {
  return {
    id: PACK_ID,
    displayName: 'Gateway v0.21.772',
    vulnonaMapId: 'Gateway_v0.21.7',
    gameBuildMin: '0.21.720',
    gameBuildMax: '0.21.772',
    released: '2026-08-09',
    image: IMAGE_NAME,
    width: IMAGE_WIDTH,
    height: IMAGE_HEIGHT,
    sha256,
    sourcePage: `${PLACEHOLDER_ADDRESS}/`,
    sourceAsset: `${PLACEHOLDER_ADDRESS}/${IMAGE_NAME}`,
    attribution: 'Basemap: generated placeholder (tools/mapgen)',
    rightsNotice: 'This basemap is a generated placeholder: an invented island with a grid of game coordinates '
      + 'and a "placeholder" watermark, painted by tools/mapgen from a fixed seed. It holds no in-game screenshots '
      + 'or other imagery of the game; the game\'s imagery belongs to its developers.',
    calibration: {
      status: 'live-client-rcon-validated-2026-08-25',
      simpleCodeBounds: { ...SIMPLE_CODE_BOUNDS },
      unrealCentimetersPerSimpleUnit: CENTIMETRES_PER_SIMPLE_UNIT,
      notes: 'Bounds of the real Gateway pack: game X runs from the top edge (minX) down to the bottom edge (maxX), '
        + 'game Y from the left edge (minY) to the right edge (maxY). The placeholder basemap draws its coordinate '
        + 'grid from these bounds, a labelled line every 100 simple units (100000 game centimetres).',
    },
  };
}

const jsonText = (value) => `${JSON.stringify(value, null, 2)}\n`;

/** Answers the three files of the pack as { name: bytes }. */
export function generatePack() {
  const terrain = createTerrain(SEED);
  const layers = buildLayers(SEED, terrain);
  const pixels = paintBasemap({
    width: IMAGE_WIDTH,
    height: IMAGE_HEIGHT,
    bounds: SIMPLE_CODE_BOUNDS,
    seed: SEED,
    captionLines: ['GENERATED BASEMAP - NOT GAME IMAGERY', `GATEWAY V0.21.772 - TOOLS/MAPGEN SEED ${SEED}`],
  });
  const basemap = encodeWebp(pixels, IMAGE_WIDTH, IMAGE_HEIGHT, { quality: WEBP_QUALITY, method: WEBP_METHOD });
  const sha256 = createHash('sha256').update(basemap).digest('hex').toUpperCase();
  return {
    'manifest.json': Buffer.from(jsonText(buildManifest(sha256))),
    'layers.json': Buffer.from(jsonText(layers)),
    [IMAGE_NAME]: basemap,
  };
}

export function writePack(folder) {
  mkdirSync(folder, { recursive: true });
  for (const [name, bytes] of Object.entries(generatePack())) writeFileSync(join(folder, name), bytes);
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  if (process.argv.length !== 3) {
    console.error('usage: node tools/mapgen/generate.mjs OUTPUT_FOLDER');
    process.exit(2);
  }
  try {
    writePack(process.argv[2]);
  } catch (error) {
    console.error(`mapgen: ${error.message}`);
    process.exit(1);
  }
}
