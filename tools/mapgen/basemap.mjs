// Paints the placeholder basemap: a seeded island, a grid of game
// coordinates drawn from the calibration bounds (so the transform can be
// checked by eye) and a "placeholder" watermark; then encodes it as lossy
// WebP with Debian's cwebp.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, readFileSync, openSync, writeSync, closeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { GLYPH_HEIGHT, GLYPH_WIDTH, GLYPH_ADVANCE, glyphRows, textWidth } from './font.mjs';
import { SHORE_LEVEL, createTerrain } from './terrain.mjs';

const MAJOR_STEP = 100; // simple units between labelled grid lines
const MINOR_STEP = 50;
const CENTIMETRES_PER_SIMPLE_UNIT = 1000;

function createCanvas(width, height) {
  const pixels = Buffer.alloc(width * height * 3);
  const blendRect = (x0, y0, w, h, [r, g, b], alpha) => {
    const left = Math.max(0, Math.round(x0));
    const top = Math.max(0, Math.round(y0));
    const right = Math.min(width, Math.round(x0 + w));
    const bottom = Math.min(height, Math.round(y0 + h));
    const keep = 1 - alpha;
    for (let y = top; y < bottom; y += 1) {
      let i = (y * width + left) * 3;
      for (let x = left; x < right; x += 1, i += 3) {
        pixels[i] = Math.round(pixels[i] * keep + r * alpha);
        pixels[i + 1] = Math.round(pixels[i + 1] * keep + g * alpha);
        pixels[i + 2] = Math.round(pixels[i + 2] * keep + b * alpha);
      }
    }
  };
  const drawText = (text, x, y, scale, colour, alpha) => {
    [...text].forEach((character, index) => {
      const rows = glyphRows(character);
      const left = x + index * GLYPH_ADVANCE * scale;
      for (let row = 0; row < GLYPH_HEIGHT; row += 1) {
        for (let column = 0; column < GLYPH_WIDTH; column += 1) {
          if (rows[row][column] === '#') {
            blendRect(left + column * scale, y + row * scale, scale, scale, colour, alpha);
          }
        }
      }
    });
  };
  return { width, height, pixels, blendRect, drawText };
}

const mix = (a, b, t) => a + (b - a) * Math.min(1, Math.max(0, t));
const mixColour = (a, b, t) => [mix(a[0], b[0], t), mix(a[1], b[1], t), mix(a[2], b[2], t)];

const DEEP_SEA = [14, 36, 50];
const SHALLOW_SEA = [40, 86, 100];
const SAND = [148, 138, 100];
const LOWLAND = [56, 84, 50];
const UPLAND = [96, 106, 64];
const HIGHLAND = [132, 126, 108];

function terrainColour(elevation) {
  if (elevation < SHORE_LEVEL) return mixColour(DEEP_SEA, SHALLOW_SEA, (elevation - 0.1) / (SHORE_LEVEL - 0.1));
  if (elevation < SHORE_LEVEL + 0.03) return SAND;
  if (elevation < 0.72) return mixColour(LOWLAND, UPLAND, (elevation - SHORE_LEVEL - 0.03) / 0.27);
  return mixColour(UPLAND, HIGHLAND, (elevation - 0.72) / 0.2);
}

function paintTerrain(canvas, seed) {
  const { width, height, pixels } = canvas;
  const elevation = createTerrain(seed);
  let i = 0;
  for (let y = 0; y < height; y += 1) {
    const down = (y + 0.5) / height;
    for (let x = 0; x < width; x += 1, i += 3) {
      const [r, g, b] = terrainColour(elevation((x + 0.5) / width, down));
      pixels[i] = Math.round(r);
      pixels[i + 1] = Math.round(g);
      pixels[i + 2] = Math.round(b);
    }
  }
}

function gridValues(min, max, step) {
  const values = [];
  for (let v = Math.ceil(min / step) * step; v <= max; v += step) values.push(v);
  return values;
}

const WHITE = [255, 255, 255];
const INK = [8, 10, 9];

function paintGrid(canvas, bounds) {
  const { width, height, blendRect, drawText } = canvas;
  // Game X grows downward on the image, game Y to the right.
  const rowOf = (gameX) => ((gameX - bounds.minX) / (bounds.maxX - bounds.minX)) * height;
  const columnOf = (gameY) => ((gameY - bounds.minY) / (bounds.maxY - bounds.minY)) * width;
  const rowsX = gridValues(bounds.minX, bounds.maxX, MAJOR_STEP);
  const columnsY = gridValues(bounds.minY, bounds.maxY, MAJOR_STEP);

  for (const gameX of gridValues(bounds.minX, bounds.maxX, MINOR_STEP)) {
    if (gameX % MAJOR_STEP !== 0) blendRect(0, rowOf(gameX), width, 1, WHITE, 0.18);
  }
  for (const gameY of gridValues(bounds.minY, bounds.maxY, MINOR_STEP)) {
    if (gameY % MAJOR_STEP !== 0) blendRect(columnOf(gameY), 0, 1, height, WHITE, 0.18);
  }
  for (const gameX of rowsX) blendRect(0, rowOf(gameX) - 1, width, 3, WHITE, 0.45);
  for (const gameY of columnsY) blendRect(columnOf(gameY) - 1, 0, 3, height, WHITE, 0.45);

  // Every crossing carries its game position in centimetres.
  for (const gameX of rowsX) {
    for (const gameY of columnsY) {
      const lines = [`X ${gameX * CENTIMETRES_PER_SIMPLE_UNIT}`, `Y ${gameY * CENTIMETRES_PER_SIMPLE_UNIT}`];
      const scale = 3;
      const boxWidth = Math.max(...lines.map((line) => textWidth(line, scale))) + 12;
      const boxHeight = 2 * GLYPH_HEIGHT * scale + 16;
      const left = columnOf(gameY) + 6;
      const top = rowOf(gameX) + 6;
      blendRect(left, top, boxWidth, boxHeight, INK, 0.55);
      lines.forEach((line, index) => {
        drawText(line, left + 6, top + 5 + index * (GLYPH_HEIGHT * scale + 5), scale, WHITE, 0.9);
      });
    }
  }

  // Each grid cell says what it is, so every zoomed-in view shows it.
  for (let a = 0; a + 1 < rowsX.length; a += 1) {
    for (let b = 0; b + 1 < columnsY.length; b += 1) {
      const text = 'placeholder';
      const scale = 5;
      const centreRow = (rowOf(rowsX[a]) + rowOf(rowsX[a + 1])) / 2;
      const centreColumn = (columnOf(columnsY[b]) + columnOf(columnsY[b + 1])) / 2;
      drawText(text, centreColumn - textWidth(text, scale) / 2, centreRow - (GLYPH_HEIGHT * scale) / 2, scale, WHITE, 0.3);
    }
  }
}

function paintWatermark(canvas, captionLines) {
  const { width, height, drawText } = canvas;
  const title = 'PLACEHOLDER';
  const titleScale = 95;
  drawText(title, (width - textWidth(title, titleScale)) / 2, height / 2 - GLYPH_HEIGHT * titleScale, titleScale, WHITE, 0.22);
  const captionScale = 20;
  captionLines.forEach((line, index) => {
    drawText(line, (width - textWidth(line, captionScale)) / 2, height / 2 + 120 + index * 200, captionScale, WHITE, 0.4);
  });
}

/**
 * Answers the basemap's pixels: width x height, three bytes (red, green,
 * blue) per pixel, rows from the top.
 */
export function paintBasemap({ width, height, bounds, seed, captionLines }) {
  const canvas = createCanvas(width, height);
  paintTerrain(canvas, seed);
  paintGrid(canvas, bounds);
  paintWatermark(canvas, captionLines);
  return canvas.pixels;
}

/** Encodes the pixels as lossy WebP with cwebp and answers the file's bytes. */
export function encodeWebp(pixels, width, height, { quality, method }) {
  const folder = mkdtempSync(join(tmpdir(), 'mapgen-'));
  try {
    const input = join(folder, 'basemap.ppm');
    const output = join(folder, 'basemap.webp');
    const file = openSync(input, 'w');
    writeSync(file, Buffer.from(`P6\n${width} ${height}\n255\n`, 'ascii'));
    writeSync(file, pixels);
    closeSync(file);
    // No -mt: one thread keeps the output identical from run to run.
    const result = spawnSync('cwebp', ['-quiet', '-q', String(quality), '-m', String(method), input, '-o', output], {
      encoding: 'utf8',
    });
    if (result.error) throw new Error(`cwebp could not run: ${result.error.message} (install the Debian package webp)`);
    if (result.status !== 0) throw new Error(`cwebp failed with status ${result.status}: ${result.stderr.trim()}`);
    return readFileSync(output);
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

