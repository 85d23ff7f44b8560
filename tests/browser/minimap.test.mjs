// The minimap window against the stand-in back end: following the player,
// the pointer stopping the following, wheel zoom, and the layers that the
// dashboard chooses for it.
import { after, before, beforeEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { artifactsDir, pageWait, startHarness, textOf } from './harness.mjs';
import { basemapPainted, fixState, near, pngAlphaAt, pointOnBasemap, waitForMap } from './map-helpers.mjs';

const WINDOW = { width: 316, height: 316 };
const FITTED_ZOOM = -4.75;
const sameZoom = (a, b) => Math.abs(a - b) < 0.01;

let harness;
before(async () => { harness = await startHarness(); });
after(async () => { await harness?.stop(); });

beforeEach(async () => {
  for (const open of harness.context.pages()) await open.close();
  harness.backend.unscript();
  harness.backend.clearRequests();
  harness.shell.calls = [];
  harness.shell.token = harness.backend.issueToken();
  fixState(harness.backend, { active: true, x: 0.5, y: 0.5, heading: 30 });
});

const openMinimap = () => harness.openPage('minimap', { viewport: WINDOW });

async function transparentShot(page, name) {
  mkdirSync(artifactsDir, { recursive: true });
  await basemapPainted(page);
  return page.screenshot({ path: join(artifactsDir, `${name}.png`), omitBackground: true });
}

const centred = (s) => s.arrow && near(s.arrow, s.mapCentre, 1.5);
const labels = (page) => page.evaluate(() => ({
  places: document.querySelectorAll('.map-place-label').length,
  water: document.querySelectorAll('.leaflet-tooltip.layer-water').length,
  arrow: document.querySelectorAll('.player-marker-wrap').length,
}));

test('the minimap centres the first position at the fitted zoom plus 2.75, then follows', async () => {
  const minimap = await openMinimap();
  assert.deepEqual(await minimap.evaluate(() => {
    const map = document.getElementById('map');
    return [map.clientWidth, map.clientHeight, document.documentElement.className, document.body.className];
  }), [298, 298, 'minimap-window', 'minimap-window']);
  const first = await waitForMap(minimap, centred, 'first position centred');
  assert.ok(sameZoom(first.zoom, FITTED_ZOOM + 2.75), `zoom ${first.zoom}`);
  assert.ok(near(first.arrow, pointOnBasemap(first.image, { x: 0.5, y: 0.5 })));
  assert.equal(first.turn, 'rotate(30deg)');
  await pageWait(minimap, () => document.getElementById('mini-status').textContent === 'LIVE', undefined, 'LIVE');
  assert.deepEqual(await minimap.evaluate(() => [...document.querySelectorAll('.minimap-shell > *')]
    .map((e) => (e.id === 'map' ? `#map.${[...e.classList].slice(0, 2).join('.')}` : e.textContent))),
    ['#map.map.minimap-map', '', 'LIVE', 'Gateway 0.21.772', 'Mouse wheel to zoom']);
  assert.equal(await minimap.evaluate(() => [...document.querySelectorAll('.leaflet-control-attribution, .leaflet-control-zoom')]
    .filter((e) => getComputedStyle(e).display !== 'none').length), 0, 'no map library controls');

  fixState(harness.backend, { active: true, x: 0.52, y: 0.48, heading: 60 });
  const followed = await waitForMap(minimap, (s) => s.turn === 'rotate(60deg)' && centred(s), 'pan to the next position');
  assert.ok(sameZoom(followed.zoom, FITTED_ZOOM + 2.75));
  const shot = await transparentShot(minimap, 'minimap');
  // Outside the circle and its shadow the window is fully transparent; the
  // shadow ends inside the window's 7 px margin, so the window edge never
  // cuts it off.
  assert.deepEqual([[0, 0], [315, 0], [0, 315], [315, 315], [158, 158]].map(([x, y]) => pngAlphaAt(shot, x, y)), [0, 0, 0, 0, 255]);
  const edges = [[158, 315], [158, 0], [0, 158], [315, 158]];
  assert.deepEqual(edges.map(([x, y]) => pngAlphaAt(shot, x, y)), [0, 0, 0, 0], 'window edges');
  assert.ok(pngAlphaAt(shot, 158, 310) > 0, 'a shadow below the circle');
});

// What the minimap writes while following one step of the player: the map
// pane's place and the arrow's turn, each write with its time. Both are
// stepped by timers, not moved on every frame; the pan and the turn keep
// their 0.24 s and 0.12 s and end exactly at the new place and heading.
test('following a step pans in a few timed steps and turns the arrow in a few, to the exact end', async () => {
  const minimap = await openMinimap();
  await waitForMap(minimap, (s) => centred(s) && s.turn === 'rotate(30deg)', 'first position centred');
  await minimap.evaluate(() => {
    const writes = { pane: [], arrow: [] };
    window.__writes = writes;
    const record = (list, element) => new MutationObserver(() => list.push([performance.now(), element.style.transform]))
      .observe(element, { attributes: true, attributeFilter: ['style'] });
    record(writes.pane, document.querySelector('.leaflet-map-pane'));
    record(writes.arrow, document.querySelector('.player-arrow'));
  });
  fixState(harness.backend, { active: true, x: 0.503, y: 0.497, heading: 90 });
  await waitForMap(minimap, (s) => s.turn === 'rotate(90deg)' && centred(s), 'pan and turn to the next position');
  await minimap.waitForTimeout(600); // a later tick with the same answer writes nothing
  const { pane, arrow } = await minimap.evaluate(() => window.__writes);

  const angles = arrow.map(([, transform]) => Number(/^rotate\((-?[\d.]+)deg\)$/.exec(transform)[1]));
  assert.equal(angles.at(-1), 90);
  angles.forEach((angle, i) => assert.ok(angle > (i === 0 ? 30 : angles[i - 1]) && angle <= 90, `turn ${angles}`));
  assert.ok(arrow.length >= 2 && arrow.length <= 4, `${arrow.length} turn steps`);
  // The turn keeps a linear pace, so the first step's angle tells how much
  // of the turn was left after it, however late a busy machine fired its
  // timer; what was left still takes its share of the 0.12 s.
  const leftAfterFirst = (90 - angles[0]) / (90 - 30);
  const turnMs = (arrow.at(-1)[0] - arrow[0][0]) / leftAfterFirst;
  assert.ok(turnMs >= 110, `the turn took ${turnMs} ms, judged from its steps ${arrow.map(([at]) => at)}`);

  // From its first step that moves the map (one step in) to its end at 0.24 s.
  assert.ok(pane.length >= 3 && pane.length <= 8, `${pane.length} pan steps`);
  const panMs = pane.at(-1)[0] - pane[0][0];
  assert.ok(panMs >= 150, `the pan took ${panMs} ms after its first step`);
});

test('the pointer over the minimap stops the following; leaving pans back; wheel zoom lasts until the player goes', async () => {
  const minimap = await openMinimap();
  await waitForMap(minimap, centred, 'first position centred');
  assert.equal(await minimap.evaluate(() => getComputedStyle(document.querySelector('.wheel-hint')).opacity), '0');
  await minimap.mouse.move(158, 158);
  await pageWait(minimap, () => getComputedStyle(document.querySelector('.wheel-hint')).opacity === '1', undefined, 'wheel hint');
  fixState(harness.backend, { active: true, x: 0.505, y: 0.51, heading: 90 });
  const held = await waitForMap(minimap, (s) => s.turn === 'rotate(90deg)' && near(s.arrow, pointOnBasemap(s.image, { x: 0.505, y: 0.51 })),
    'arrow moved while hovered');
  await minimap.waitForTimeout(600);
  const still = await waitForMap(minimap, () => true, 'view');
  assert.deepEqual(still.image, held.image, 'the view stays where it is');
  assert.ok(!near(still.arrow, still.mapCentre, 5), 'the arrow leaves the middle');
  await transparentShot(minimap, 'minimap-hovered');

  await minimap.mouse.move(2, 2); // the window's transparent corner, off the map
  await waitForMap(minimap, centred, 'pan back on leaving');

  await minimap.mouse.move(158, 158);
  await minimap.mouse.wheel(0, -164); // two levels' worth of wheel movement
  await waitForMap(minimap, (s) => s.zoom > FITTED_ZOOM + 2.75 + 0.2, 'wheel zoom');
  await minimap.waitForTimeout(500);
  const zoomed = await waitForMap(minimap, () => true, 'zoom settled');
  assert.ok(sameZoom(zoomed.zoom * 4, Math.round(zoomed.zoom * 4)), `wheel zoom in steps of 0.25: ${zoomed.zoom}`);
  await minimap.mouse.move(2, 2);
  await minimap.waitForTimeout(800);
  assert.ok(sameZoom((await waitForMap(minimap, centred, 'following at the wheel zoom')).zoom, zoomed.zoom));

  fixState(harness.backend, { active: false });
  await waitForMap(minimap, (s) => s.arrow === null, 'player removed');
  await pageWait(minimap, () => document.getElementById('mini-status').textContent === 'WAITING', undefined, 'WAITING');
  fixState(harness.backend, { active: true, x: 0.3, y: 0.6 });
  const again = await waitForMap(minimap, (s) => centred(s) && near(s.arrow, pointOnBasemap(s.image, { x: 0.3, y: 0.6 })), 'centred again');
  assert.ok(sameZoom(again.zoom, FITTED_ZOOM + 2.75), `back at fitted + 2.75, not ${again.zoom}`);
});

test('the minimap shows the dashboard\'s layers while its overlays are on, and none when off', async () => {
  const dashboard = await harness.openPage('main');
  await pageWait(dashboard, () => document.querySelectorAll('.map-layer-toggle').length === 9, undefined, 'controls');
  await dashboard.evaluate(() => localStorage.clear());
  const minimap = await openMinimap();
  await waitForMap(minimap, centred, 'minimap arrow');
  assert.deepEqual(await labels(minimap), { places: 72, water: 0, arrow: 1 });

  await dashboard.check('[data-map-layer="water"]');
  await pageWait(minimap, () => document.querySelectorAll('.leaflet-tooltip.layer-water').length === 27, undefined, 'water on the minimap');
  assert.equal(await dashboard.evaluate(() => localStorage.getItem('tarnwick-map-layers-v2')), '{"water":true}');
  assert.deepEqual(await labels(minimap), { places: 72, water: 27, arrow: 1 });

  await dashboard.click('.nav-item[data-panel="settings"]');
  assert.equal(await dashboard.isChecked('#minimap-overlays'), true);
  await dashboard.uncheck('#minimap-overlays');
  await pageWait(minimap, () => !document.querySelector('.map-place-label, .leaflet-tooltip'), undefined, 'layers off');
  assert.equal(await dashboard.evaluate(() => localStorage.getItem('tarnwick-minimap-overlays-enabled-v1')), 'false');
  assert.deepEqual(await labels(minimap), { places: 0, water: 0, arrow: 1 });
  await transparentShot(minimap, 'minimap-overlays-off');
  // The dashboard's own map keeps its layers.
  assert.equal(await dashboard.evaluate(() => document.querySelectorAll('.leaflet-tooltip.layer-water').length), 27);

  // A minimap started while the overlays are off shows none either.
  await minimap.close();
  const later = await openMinimap();
  await waitForMap(later, centred, 'arrow');
  assert.deepEqual(await labels(later), { places: 0, water: 0, arrow: 1 });
  await dashboard.check('#minimap-overlays');
  await pageWait(later, () => document.querySelectorAll('.leaflet-tooltip.layer-water').length === 27, undefined, 'layers back');
});

test('a minimap started without a linked account keeps "CONNECT" and sends nothing', async () => {
  harness.shell.token = null;
  const minimap = await openMinimap();
  await minimap.waitForTimeout(1200);
  assert.equal(await textOf(minimap, '#mini-status'), 'CONNECT');
  assert.deepEqual(harness.backend.requests(), []);
  assert.equal(await minimap.evaluate(() => document.querySelector('.connection-dot').classList.contains('online')), false);
});
