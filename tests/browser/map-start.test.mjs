// The map views' start and their quiet state: the live position runs while
// another panel is shown, the first fit shows the whole island, a resize
// moves only the minimum zoom, and ticks that bring nothing new write
// nothing into the pages.
import { after, before, beforeEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { pageWait, startHarness, textOf, waitUntil } from './harness.mjs';
import { basemapPainted, fixState, mapState, sameZoom, waitForMap } from './map-helpers.mjs';

const DEFAULT_WINDOW = { width: 1120, height: 760 };
const PLAYER = { active: true, x: 0.4, y: 0.6, heading: 45 };
const FRIENDS = {
  count: 1, limit: 5, visible: true, incoming: [],
  friends: [{ ref: 'f-1', name: 'Quillback', status: 'visible', marker: { x: 0.45, y: 0.55 } }],
};

let harness;
before(async () => { harness = await startHarness(); });
after(async () => { await harness?.stop(); });

beforeEach(async () => {
  for (const open of harness.context.pages()) await open.close();
  harness.backend.unscript();
  harness.backend.clearRequests();
  harness.shell.token = harness.backend.issueToken();
  fixState(harness.backend, PLAYER);
  harness.backend.script({ method: 'GET', path: '/companion/friends', body: FRIENDS });
});

const mapBox = (page) => page.evaluate(() => {
  const box = document.getElementById('map').getBoundingClientRect();
  return { left: box.left, top: box.top, width: box.width, height: box.height };
});

// The whole basemap lies inside the map element, and one more zoom step of
// 0.25 would not fit it any more.
async function wholeIslandFits(page) {
  const map = await mapBox(page);
  const { image, zoom } = await mapState(page);
  const inside = image.left >= map.left - 1 && image.top >= map.top - 1
    && image.left + image.width <= map.left + map.width + 1 && image.top + image.height <= map.top + map.height + 1;
  const step = 2 ** 0.25;
  const largest = image.width * step > map.width + 1 || image.height * step > map.height + 1;
  return { inside, largest, zoom, image, map };
}

const zoomOutDisabled = (page) => page.evaluate(() => document.querySelector('.leaflet-control-zoom-out').classList.contains('leaflet-disabled'));

test('the live position runs while another panel is shown: live state and a 401 reach the page', async () => {
  // A slow first storage load leaves time to leave the Map panel before the map starts.
  harness.backend.script({ method: 'GET', path: '/companion/storage', delay: 1500, times: 1, body: { slots: [], inbox: [] } });
  harness.backend.script({ method: 'GET', path: '/companion/prime', status: 503, body: { error: 'not in this test' } });
  const page = await harness.openPage('main', { viewport: DEFAULT_WINDOW });
  await page.click('.nav-item[data-panel="storage"]');
  await pageWait(page, () => document.getElementById('connection-label').textContent === 'Live in game', undefined, 'live', 20000);
  assert.equal(await page.evaluate(() => document.getElementById('map').clientWidth), 0, 'the map is not shown');
  assert.ok(harness.backend.requests({ path: '/companion/state' }).length >= 1);

  harness.backend.unscript();
  harness.backend.script({ method: 'GET', path: '/companion/prime', status: 503, body: { error: 'not in this test' } });
  harness.backend.script({ method: 'GET', path: '/companion/state', status: 401, body: { error: 'unauthorized' } });
  await waitUntil(() => harness.shell.token === null, { what: 'token deleted by the 401' });
  await pageWait(page, () => document.getElementById('connection-label').textContent === 'Not connected', undefined, 'unlinked');
  assert.equal(await textOf(page, '#connect-button'), 'Connect Steam');

  // Shown later, the map is fitted to its first real size.
  await page.click('.nav-item[data-panel="map"]');
  await waitForMap(page, (s) => s.image && s.image.width > 0, 'basemap');
  const fit = await wholeIslandFits(page);
  assert.ok(fit.inside && fit.largest, JSON.stringify(fit));
});

test('at the default window size the fitted zoom shows the whole island; a resize moves only the minimum', async () => {
  const page = await harness.openPage('main', { viewport: DEFAULT_WINDOW });
  await pageWait(page, () => document.querySelectorAll('.map-layer-toggle').length === 9, undefined, 'layer controls');
  await waitForMap(page, (s) => s.image && s.image.width > 0, 'basemap');
  const first = await wholeIslandFits(page);
  assert.ok(first.inside && first.largest, JSON.stringify(first));
  assert.equal(await zoomOutDisabled(page), true, 'nothing to zoom out to at the fitted zoom');
  await basemapPainted(page);
  await harness.screenshot(page, 'map-fitted-1120x760');

  // Larger window at the fitted zoom: the minimum rises and the view with it.
  await page.setViewportSize({ width: 1400, height: 900 });
  await waitUntil(async () => (await wholeIslandFits(page)).largest, { what: 'refitted to the larger window' });
  await page.waitForTimeout(400);
  const larger = await wholeIslandFits(page);
  assert.ok(larger.inside && larger.largest && larger.zoom > first.zoom, JSON.stringify(larger));

  // Zoomed in, a smaller window leaves the view alone; zooming out then
  // reaches the smaller window's fitted zoom again.
  await page.click('#zoom-in');
  await waitForMap(page, (s) => sameZoom(s.zoom, larger.zoom + 0.5), 'zoomed in');
  await page.click('#zoom-in');
  await waitForMap(page, (s) => sameZoom(s.zoom, larger.zoom + 1), 'zoomed in further');
  const before = await mapState(page);
  await page.setViewportSize(DEFAULT_WINDOW);
  await page.waitForTimeout(500);
  assert.ok(sameZoom((await mapState(page)).zoom, before.zoom), 'the view does not move by itself');
  assert.equal(await zoomOutDisabled(page), false);
  for (let i = 0; i < 12 && !(await zoomOutDisabled(page)); i += 1) {
    await page.click('#zoom-out');
    await page.waitForTimeout(350);
  }
  await waitForMap(page, (s) => sameZoom(s.zoom, first.zoom), 'back at the fitted zoom');
  assert.ok((await wholeIslandFits(page)).inside);
});

test('only the tiles of the area shown are fetched, from the level nearest the zoom', async () => {
  const requested = [];
  const images = [];
  const page = await harness.openPage('main', { viewport: DEFAULT_WINDOW });
  page.on('request', (request) => {
    const tile = /\/map-packs\/gateway-v0\.21\.772\/tiles\/(-?\d+)\/(\d+)\/(\d+)\.webp$/.exec(request.url());
    if (tile) requested.push(tile.slice(1).map(Number));
    else if (request.resourceType() === 'image') images.push(request.url());
  });
  await waitForMap(page, (s) => s.arrow, 'arrow');
  await page.click('#recenter'); // fitted zoom -4 + 2: level -2, 8 x 8 tiles
  await waitForMap(page, (s) => s.tiles.length > 0 && s.tiles[0].z === -2 && s.tiles.every((t) => t.loaded), 'level -2 loaded');
  await page.waitForTimeout(500);
  const map = await mapBox(page);
  const { image, zoom } = await mapState(page);
  const side = 256 * 2 ** (zoom + 2);
  const tileBox = (x, y) => ({ left: image.left + x * side, top: image.top + y * side, right: image.left + (x + 1) * side, bottom: image.top + (y + 1) * side });
  const visible = (b) => b.right > map.left && b.left < map.left + map.width && b.bottom > map.top && b.top < map.top + map.height;

  const atLevel = requested.filter(([z]) => z === -2).map(([, x, y]) => `${x}/${y}`);
  const inView = [];
  for (let x = 0; x < 8; x += 1) for (let y = 0; y < 8; y += 1) if (visible(tileBox(x, y))) inView.push(`${x}/${y}`);
  assert.ok(inView.length > 0 && inView.length < 64, `${inView.length} tiles in view`);
  assert.deepEqual([...atLevel].sort(), [...inView].sort(), 'the tiles fetched are exactly those in view, each once');
  assert.deepEqual(images, [], 'no other image is fetched');
});

// Every change to the pages' elements while `ms` pass, as short descriptions.
function recordMutations(page, ms) {
  return page.evaluate((wait) => new Promise((resolve) => {
    const seen = [];
    const describe = (node) => (node.id ? `#${node.id}` : `${node.nodeName.toLowerCase()}.${node.className?.baseVal ?? node.className ?? ''}`);
    const observer = new MutationObserver((records) => {
      for (const r of records) seen.push(`${r.type} ${describe(r.target.nodeType === 1 ? r.target : r.target.parentNode)}${r.attributeName ? ` ${r.attributeName}` : ''}`);
    });
    observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    setTimeout(() => { observer.disconnect(); resolve(seen); }, wait);
  }), ms);
}

test('ticks that bring nothing new write nothing; a readout changed by anything else is painted back', async () => {
  const dashboard = await harness.openPage('main', { viewport: DEFAULT_WINDOW });
  const minimap = await harness.openPage('minimap', { viewport: { width: 316, height: 316 } });
  for (const page of [dashboard, minimap]) {
    await waitForMap(page, (s) => s.arrow, 'arrow');
    await pageWait(page, () => document.querySelector('.friend-marker-wrap'), undefined, 'friend marker');
    await basemapPainted(page);
  }
  await pageWait(dashboard, () => document.getElementById('connection-label').textContent === 'Live in game', undefined, 'live');
  await dashboard.waitForTimeout(600); // the minimap's last pan ends
  const [onDashboard, onMinimap] = await Promise.all([recordMutations(dashboard, 2600), recordMutations(minimap, 2600)]);
  assert.ok(harness.backend.requests({ path: '/companion/friends' }).length >= 2);
  // The friends' ring is started every 5 s by its class, the one write allowed.
  const ring = (m) => m.includes('friend-marker-pulse');
  assert.deepEqual(onDashboard.filter((m) => !ring(m)), [], 'dashboard');
  assert.deepEqual(onMinimap.filter((m) => !ring(m)), [], 'minimap');
  for (const page of [dashboard, minimap]) {
    await pageWait(page, () => getComputedStyle(document.querySelector('.friend-marker-pulse')).animationName === 'friend-pulse',
      undefined, 'the ring pulses', 8000);
  }

  // The comparison is with what the element shows, not with what was last written.
  await dashboard.evaluate(() => {
    document.getElementById('map-status').textContent = 'overwritten';
    document.getElementById('connection-label').textContent = 'overwritten';
  });
  await minimap.evaluate(() => { document.getElementById('mini-status').textContent = 'overwritten'; });
  await pageWait(dashboard, () => document.getElementById('map-status').textContent === 'Live player', undefined, 'readout back');
  await pageWait(dashboard, () => document.getElementById('connection-label').textContent === 'Live in game', undefined, 'label back');
  await pageWait(minimap, () => document.getElementById('mini-status').textContent === 'LIVE', undefined, 'minimap status back');
});

// The compiled-in pack's layers file, for places of its entries.
const PACK = JSON.parse(readFileSync(new URL('../../map-packs/gateway-v0.21.772/layers.json', import.meta.url), 'utf8'));
const BOUNDS = { minX: -607, maxX: 509, minY: -505, maxY: 607 };
// A pack entry's place as the back end sends positions: fractions across and down.
const fractionsOf = ({ x, y }) => ({
  x: (y / 1000 - BOUNDS.minY) / (BOUNDS.maxY - BOUNDS.minY),
  y: (x / 1000 - BOUNDS.minX) / (BOUNDS.maxX - BOUNDS.minX),
});

test('at the start view the default layers\' labels do not overlap one another', async () => {
  harness.backend.script({ method: 'GET', path: '/companion/state', body: { active: false } });
  const page = await harness.openPage('main', { viewport: DEFAULT_WINDOW });
  await pageWait(page, () => document.querySelectorAll('.map-place-label').length > 0, undefined, 'labels');
  await waitForMap(page, (s) => s.image && s.image.width > 0, 'basemap');
  await basemapPainted(page);
  const boxes = await page.evaluate(() => [...document.querySelectorAll('.map-place-label')].map((label) => {
    const { left, top, right, bottom } = label.getBoundingClientRect();
    return { name: label.textContent, left, top, right, bottom };
  }));
  assert.equal(boxes.length, PACK.areas.length + PACK.landmarks_surface.length + PACK.mountains.length);
  const overlapping = [];
  for (const [i, a] of boxes.entries()) {
    for (const b of boxes.slice(i + 1)) {
      if (a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom) overlapping.push(`${a.name} / ${b.name}`);
    }
  }
  await harness.screenshot(page, 'map-start-labels');
  assert.deepEqual(overlapping, [], `${overlapping.length} pairs of labels overlap`);
});

// What the page paints topmost at the middle of the player's arrow and of the
// one friend's marker. Markers and labels take no pointer input, so they are
// made to take it here: hit testing then follows the painting order.
function topmostAtMarkers(page) {
  return page.evaluate(() => {
    const style = document.createElement('style');
    style.textContent = '.leaflet-marker-icon, .leaflet-marker-icon *, .leaflet-tooltip { pointer-events: auto !important; }';
    document.head.append(style);
    const at = (selector) => {
      const box = document.querySelector(selector)?.getBoundingClientRect();
      if (!box) return null;
      const element = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      const mark = element?.closest('.player-marker-wrap, .friend-marker-wrap, .map-text-marker, .leaflet-tooltip');
      return mark ? `${mark.className.split(' ').find((c) => c.endsWith('-wrap') || c.startsWith('layer-') || c === 'map-text-marker')}: ${mark.textContent.trim()}` : element?.className ?? null;
    };
    const answer = { player: at('.player-marker-wrap'), friend: at('.friend-marker-wrap') };
    style.remove();
    return answer;
  });
}

test('the player\'s arrow and a friend\'s marker are drawn above the labels they stand on, on both views', async () => {
  // The player stands on a salt lick, whose name is a permanent label; the
  // friend on a place name or landmark near enough to be in the minimap's
  // circle and far enough not to touch the arrow at the dashboard's start view.
  const lick = PACK.salt_licks[0];
  const apart = (entry) => Math.hypot(entry.x - lick.x, entry.y - lick.y) / 1000;
  const area = [...PACK.areas, ...PACK.landmarks_surface].find((entry) => apart(entry) > 50 && apart(entry) < 75);
  fixState(harness.backend, { active: true, ...fractionsOf(lick), heading: 0 });
  harness.backend.script({ method: 'GET', path: '/companion/friends', body: { ...FRIENDS,
    friends: [{ ref: 'f-1', name: 'Quillback', status: 'visible', marker: fractionsOf(area) }] } });
  const dashboard = await harness.openPage('main', { viewport: DEFAULT_WINDOW });
  await dashboard.evaluate(() => localStorage.setItem('tarnwick-map-layers-v2', '{"salt":true}'));
  await dashboard.reload();
  const minimap = await harness.openPage('minimap', { viewport: { width: 316, height: 316 } });
  for (const [name, page] of [['dashboard', dashboard], ['minimap', minimap]]) {
    await pageWait(page, () => document.querySelector('.player-marker-wrap') && document.querySelector('.friend-marker-wrap')
      && document.querySelector('.leaflet-tooltip.layer-salt'), undefined, `${name}: markers and salt lick labels`, 20000);
    await basemapPainted(page);
    await harness.screenshot(page, `map-markers-above-labels-${name}`);
    assert.deepEqual(await topmostAtMarkers(page), { player: 'player-marker-wrap: ', friend: 'friend-marker-wrap: ' }, name);
  }
});
