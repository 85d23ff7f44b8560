// The dashboard's map against the stand-in back end: layers and their
// controls, the player's arrow, the zoom buttons and the position loop.
import { beforeEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { pageWait, textOf, waitUntil } from './harness.mjs';
import {
  basemapPainted, dashboardMapSuite, fixState, mapState, near, pointOnBasemap, sameZoom, waitForMap,
} from './map-helpers.mjs';

const suite = dashboardMapSuite();
let harness;
let page;
beforeEach(() => { ({ harness, page } = suite); });

const counts = () => page.evaluate(() => {
  const tooltips = {};
  for (const tip of document.querySelectorAll('.leaflet-tooltip.map-feature-label')) {
    const layer = [...tip.classList].find((c) => c.startsWith('layer-'));
    tooltips[layer] = (tooltips[layer] ?? 0) + 1;
  }
  return {
    places: document.querySelectorAll('.map-place-label:not(.landmark)').length,
    landmarks: document.querySelectorAll('.map-place-label.landmark').length,
    shapes: document.querySelectorAll('.leaflet-overlay-pane path').length,
    tooltips,
    ticked: [...document.querySelectorAll('[data-map-layer]')].filter((box) => box.checked).map((box) => box.dataset.mapLayer),
  };
});

test('default layers are place and landmark labels; ticking every layer draws and stores it', async () => {
  assert.deepEqual(await counts(), { places: 24, landmarks: 48, shapes: 0, tooltips: {}, ticked: ['places', 'landmarks'] });
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.toolbar-actions button')].map((b) => `${b.id}:${b.textContent}`)),
    ['zoom-out:\u2212', 'zoom-in:+', 'recenter:Recenter']);
  assert.equal(await page.getAttribute('#map-layer-controls', 'aria-label'), 'Map layers');
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.map-layer-toggle')].map((l) => l.textContent)),
    ['Place names', 'Landmarks', 'Sanctuaries', 'Patrol zones', 'Migration zones', 'Water', 'Caves', 'Salt licks', 'Roads & trails']);
  await waitForMap(page, (s) => s.arrow, 'arrow');
  await basemapPainted(page);
  await harness.screenshot(page, 'map-default-layers');

  const others = ['sanctuaries', 'patrols', 'migrations', 'water', 'caves', 'salt', 'routes'];
  for (const id of others) await page.check(`[data-map-layer="${id}"]`);
  // Route names show only under the pointer; every other shape's name always.
  assert.deepEqual(await counts(), {
    places: 24, landmarks: 48, shapes: 7 + 19 + 12 + 27 + 19 + 24 + 63,
    tooltips: { 'layer-sanctuaries': 7, 'layer-patrols': 19, 'layer-migrations': 12, 'layer-water': 27, 'layer-caves': 19, 'layer-salt': 24 },
    ticked: ['places', 'landmarks', ...others],
  });
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('tarnwick-map-layers-v2'))),
    Object.fromEntries(others.map((id) => [id, true])));
  await page.click('#zoom-in');
  await page.click('#zoom-in');
  await page.waitForTimeout(400);
  await basemapPainted(page);
  await harness.screenshot(page, 'map-all-layers');

  // The stored choice comes back with the next start, and unticking is stored too.
  await page.reload();
  await pageWait(page, () => document.querySelectorAll('.map-layer-toggle').length === 9, undefined, 'controls again');
  await page.uncheck('[data-map-layer="places"]');
  const after = await counts();
  assert.deepEqual([after.places, after.landmarks, after.ticked.length], [0, 48, 8]);
  assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('tarnwick-map-layers-v2'))).places, false);
});

test('the arrow stands at the position sent and turns with the heading; zoom buttons and Recenter', async () => {
  const fitted = (await waitForMap(page, (s) => s.image && s.image.width > 0, 'basemap')).zoom;
  const cases = [
    { x: 0.5, y: 0.5, heading: 90, turn: 'rotate(90deg)', readout: 'Heading 90°' },
    { x: 0, y: 0, heading: 359.6, turn: 'rotate(359.6deg)', readout: 'Heading 360°' },
    { x: 0.25, y: 0.8, turn: 'rotate(0deg)', readout: 'Heading 0°' },
    { x: 0.7, y: 0.3, heading: -0.4, turn: 'rotate(-0.4deg)', readout: 'Heading 0°' },
  ];
  for (const { turn, readout, ...position } of cases) {
    fixState(harness.backend, { active: true, ...position });
    const shown = await waitForMap(page, (s) => s.turn === turn && s.arrow && near(s.arrow, pointOnBasemap(s.image, position)),
      `arrow at ${JSON.stringify(position)}`);
    assert.equal(shown.zoom, fitted, 'the dashboard never moves by itself');
    await pageWait(page, (t) => document.getElementById('heading-readout').textContent === t, readout, readout);
    // the arrow is moved and turned, never rebuilt
    if (position.x !== 0.5) assert.equal(await page.evaluate(() => document.querySelector('.player-marker-wrap').dataset.seen), '1');
    await page.evaluate(() => { document.querySelector('.player-marker-wrap').dataset.seen = '1'; });
  }
  assert.equal(await textOf(page, '#map-status'), 'Live player');

  await page.click('#zoom-in');
  await waitForMap(page, (s) => sameZoom(s.zoom, fitted + 0.5), 'zoom in by 0.5');
  await page.click('#recenter');
  const centred = await waitForMap(page, (s) => sameZoom(s.zoom, fitted + 2) && near(s.arrow, s.mapCentre, 2),
    'recenter at fitted zoom + 2');
  assert.ok(centred);
  await page.click('#zoom-in');
  await waitForMap(page, (s) => sameZoom(s.zoom, fitted + 2.5), 'zoom in again');
  await page.click('#recenter');
  await page.waitForTimeout(400);
  assert.ok(sameZoom((await mapState(page)).zoom, fitted + 2.5), 'Recenter keeps a closer zoom');
  await page.click('#zoom-out');
  await waitForMap(page, (s) => sameZoom(s.zoom, fitted + 2), 'zoom out by 0.5');

  fixState(harness.backend, { active: false });
  await waitForMap(page, (s) => s.arrow === null, 'arrow removed');
  await pageWait(page, () => document.getElementById('map-status').textContent === 'Join the game with a dinosaur');
  assert.equal(await textOf(page, '#heading-readout'), 'Heading 0°', 'the heading keeps its last text');
  const before = await mapState(page);
  await page.click('#recenter');
  await page.waitForTimeout(300);
  assert.deepEqual((await mapState(page)).image, before.image, 'Recenter without a position does nothing');
});

test('a slow state answer never leads to two requests in flight', async () => {
  harness.backend.script({ method: 'GET', path: '/companion/state', delay: 1300, body: { active: false } });
  harness.backend.clearRequests();
  const states = () => harness.backend.requests({ path: '/companion/state' });
  // Three requests give two gaps; a loaded machine's timers get room.
  await waitUntil(() => states().length >= 3, { timeout: 20000, what: 'three state requests' });
  const arrivals = states().map((r) => r.at);
  const gaps = arrivals.slice(1).map((at, i) => at - arrivals[i]);
  for (const gap of gaps) {
    assert.ok(gap >= 1300, `each request waits for the one before: gaps ${gaps}`);
  }
});
