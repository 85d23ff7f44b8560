// Page-side measurements of the map view shared by the map browser tests.
import { after, before, beforeEach } from 'node:test';
import { inflateSync } from 'node:zlib';
import { pageWait, startHarness, waitUntil } from './harness.mjs';
export const BASEMAP_WIDTH = 7800;
export const BASEMAP_HEIGHT = 7817;

// Where the arrow's anchor stands on screen, where the basemap lies as drawn
// (worked out from a tile: its level, place in the grid and drawn size), the
// zoom, the arrow's turn, and the tiles of the level shown now (the one in
// front), each with its zoom, column and row read from its address and its
// box on screen.
export function mapState(page) {
  return page.evaluate(([width, height]) => {
    const levels = [...document.querySelectorAll('.gateway-basemap .leaflet-tile-container')]
      .sort((a, b) => Number(b.style.zIndex) - Number(a.style.zIndex));
    const tiles = [...(levels[0]?.querySelectorAll('img.leaflet-tile') ?? [])].map((img) => {
      const [z, x, y] = /\/tiles\/(-?\d+)\/(\d+)\/(\d+)\.webp$/.exec(img.src).slice(1).map(Number);
      const { left, top, width: w, height: h } = img.getBoundingClientRect();
      return { z, x, y, loaded: img.classList.contains('leaflet-tile-loaded') && img.complete, box: { left, top, width: w, height: h } };
    });
    let image = null;
    let zoom = null;
    if (tiles.length > 0) {
      const [tile] = tiles;
      zoom = tile.z + Math.log2(tile.box.width / 256);
      const factor = 2 ** zoom;
      image = { left: tile.box.left - tile.x * tile.box.width, top: tile.box.top - tile.y * tile.box.height,
        width: width * factor, height: height * factor };
    }
    const wrap = document.querySelector('.player-marker-wrap');
    const arrow = wrap?.getBoundingClientRect();
    const map = document.getElementById('map').getBoundingClientRect();
    return {
      image,
      zoom,
      arrow: arrow ? [arrow.left + 7, arrow.top + 11] : null,
      turn: wrap?.querySelector('.player-arrow').style.transform ?? null,
      mapCentre: [map.left + map.width / 2, map.top + map.height / 2],
      tiles,
    };
  }, [BASEMAP_WIDTH, BASEMAP_HEIGHT]);
}

export function pointOnBasemap(image, { x, y }) {
  return [image.left + x * image.width, image.top + y * image.height];
}

export const near = (a, b, tolerance = 1.5) => Math.abs(a[0] - b[0]) <= tolerance && Math.abs(a[1] - b[1]) <= tolerance;

// Waits until the state measured in the page satisfies `check`; answers it.
export async function waitForMap(page, check, what, timeout = 15000) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    last = await mapState(page);
    if (check(last)) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}; last ${JSON.stringify(last)}`);
    await new Promise((resolve) => setTimeout(resolve, 40));
  }
}

// Resolves once the tiles of the level shown are loaded and can be painted
// (for screenshots).
export async function basemapPainted(page) {
  await waitUntil(async () => {
    const { tiles } = await mapState(page);
    return tiles.length > 0 && tiles.every((t) => t.loaded);
  }, { what: 'basemap tiles loaded' });
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

export const stateRule = (body) => ({ method: 'GET', path: '/companion/state', body });

// Scripts one fixed state answer for every later state request.
export function fixState(backend, body) {
  backend.unscript();
  backend.script(stateRule(body));
}

// The alpha of one pixel of an 8-bit RGBA PNG (what a screenshot without
// background gives), so a test can tell transparent parts of a window.
export function pngAlphaAt(png, x, y) {
  const width = png.readUInt32BE(16);
  if (png[24] !== 8 || png[25] !== 6) throw new Error('expected an 8-bit RGBA PNG');
  const chunks = [];
  for (let at = 8; at < png.length;) {
    const length = png.readUInt32BE(at);
    if (png.toString('ascii', at + 4, at + 8) === 'IDAT') chunks.push(png.subarray(at + 8, at + 8 + length));
    at += 12 + length;
  }
  const data = inflateSync(Buffer.concat(chunks));
  const stride = width * 4;
  let previous = Buffer.alloc(stride);
  for (let row = 0; row <= y; row += 1) {
    const start = row * (stride + 1);
    const filter = data[start];
    const line = Buffer.from(data.subarray(start + 1, start + 1 + stride));
    for (let i = 0; i < stride; i += 1) {
      const left = i >= 4 ? line[i - 4] : 0;
      const up = previous[i];
      const upLeft = i >= 4 ? previous[i - 4] : 0;
      const predictors = [0, left, up, (left + up) >> 1, paeth(left, up, upLeft)];
      line[i] = (line[i] + predictors[filter]) & 0xff;
    }
    previous = line;
  }
  return previous[x * 4 + 3];
}

function paeth(a, b, c) {
  const p = a + b - c;
  const [pa, pb, pc] = [Math.abs(p - a), Math.abs(p - b), Math.abs(p - c)];
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Zoom read back from the basemap's drawn width, which is whole pixels.
export const sameZoom = (a, b) => Math.abs(a - b) < 0.01;

// The dashboard with its map drawn and its nine layer controls in place.
export async function openDashboard(harness) {
  const opened = await harness.openPage('main');
  await pageWait(opened, () => document.querySelectorAll('.map-layer-toggle').length === 9, undefined, 'layer controls');
  return opened;
}

// Registers the hooks the dashboard-map test files share: one harness for the
// file, and before each test a fresh world, a linked account and a freshly
// opened dashboard. Answers the live `{ harness, page }`.
export function dashboardMapSuite() {
  const suite = { harness: undefined, page: undefined };
  let defaultWorld;
  before(async () => {
    suite.harness = await startHarness();
    defaultWorld = structuredClone(suite.harness.backend.world);
  });
  after(async () => { await suite.harness?.stop(); });
  beforeEach(async () => {
    const { harness } = suite;
    for (const open of harness.context.pages()) await open.close();
    Object.assign(harness.backend.world, structuredClone(defaultWorld));
    harness.backend.unscript();
    harness.backend.clearRequests();
    harness.shell.calls = [];
    harness.shell.opened = [];
    harness.shell.token = harness.backend.issueToken();
    suite.page = await openDashboard(harness);
    await suite.page.evaluate(() => localStorage.clear());
  });
  return suite;
}
