// The dashboard's map against the stand-in back end: layers and their
// controls, the player's arrow, friends, the position loop and its failures.
import { after, before, beforeEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { pageWait, startHarness, textOf, waitUntil } from './harness.mjs';
import { basemapPainted, fixState, mapState, near, pointOnBasemap, waitForMap } from './map-helpers.mjs';

// Zoom read back from the basemap's drawn width, which is whole pixels.
const sameZoom = (a, b) => Math.abs(a - b) < 0.01;

let harness;
let page;
let defaultWorld;
before(async () => {
  harness = await startHarness();
  defaultWorld = structuredClone(harness.backend.world);
});
after(async () => { await harness?.stop(); });

async function openDashboard() {
  const opened = await harness.openPage('main');
  await pageWait(opened, () => document.querySelectorAll('.map-layer-toggle').length === 9, undefined, 'layer controls');
  return opened;
}

beforeEach(async () => {
  for (const open of harness.context.pages()) await open.close();
  Object.assign(harness.backend.world, structuredClone(defaultWorld));
  harness.backend.unscript();
  harness.backend.clearRequests();
  harness.shell.calls = [];
  harness.shell.opened = [];
  harness.shell.token = harness.backend.issueToken();
  page = await openDashboard();
  await page.evaluate(() => localStorage.clear());
});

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
  await waitUntil(() => states().length >= 4, { timeout: 9000, what: 'four state requests' });
  const arrivals = states().map((r) => r.at);
  const gaps = arrivals.slice(1).map((at, i) => at - arrivals[i]);
  for (const gap of gaps) {
    assert.ok(gap >= 1300, `each request waits for the one before: gaps ${gaps}`);
    assert.ok(gap < 3000, `the next tick on the 500 ms beat starts the next request: gaps ${gaps}`);
  }
});

test('friends are moved in place; one with a bad position is left out; the panel lists them all', async () => {
  const friends = (a) => ({
    count: 4, limit: 5, visible: true, incoming: [],
    friends: [
      { ref: 'f-1', name: 'Quill<b>back</b>', status: 'visible', marker: a },
      { ref: 'f-2', name: 'Broken', status: 'visible', marker: { x: 'left', y: 0.2 } },
      { ref: 'f-3', name: 'Saltmarsh', status: 'offline' },
      { ref: 'f-4', name: 'Nomark', status: 'visible' },
    ],
  });
  const first = { x: 0.3, y: 0.4 };
  const second = { x: 0.6, y: 0.7 };
  harness.backend.unscript();
  harness.backend.script({ method: 'GET', path: '/companion/friends', body: friends(first), times: 1 });
  harness.backend.script({ method: 'GET', path: '/companion/friends', body: friends(second) });
  const friendMarkers = () => page.evaluate(() => [...document.querySelectorAll('.friend-marker-wrap')].map((m) => {
    const box = m.getBoundingClientRect();
    return { centre: [box.left + 10, box.top + 10], seen: m.dataset.seen ?? null };
  }));
  const at = async (position) => {
    const { image } = await mapState(page);
    const markers = await friendMarkers();
    return markers.length === 1 && near(markers[0].centre, pointOnBasemap(image, position)) ? markers[0] : null;
  };
  await waitUntil(() => at(first), { what: 'friend at the first place' });
  await page.evaluate(() => { document.querySelector('.friend-marker-wrap').dataset.seen = '1'; });
  const moved = await waitUntil(() => at(second), { timeout: 4000, what: 'friend moved' });
  assert.equal(moved.seen, '1', 'the same marker was moved');

  await page.hover('.friend-marker-wrap');
  await pageWait(page, () => document.querySelector('.leaflet-tooltip.friend-marker-name'), undefined, 'name on hover');
  assert.equal(await textOf(page, '.leaflet-tooltip.friend-marker-name'), 'Quill<b>back</b>');
  await page.click('.nav-item[data-panel="friends"]');
  await pageWait(page, () => document.querySelectorAll('#friend-list .friend-row').length === 4, undefined, 'friends panel');

  // A failing friends request removes the markers.
  harness.backend.unscript();
  harness.backend.script({ method: 'GET', path: '/companion/friends', status: 500, body: { error: 'down' } });
  await waitUntil(async () => (await friendMarkers()).length === 0, { timeout: 4000, what: 'markers removed' });
});

test('a 401 removes the markers and unlinks every window; the minimap then sends no token', async () => {
  const minimap = await harness.openPage('minimap', { viewport: { width: 316, height: 316 } });
  for (const view of [page, minimap]) {
    await waitForMap(view, (s) => s.arrow, 'arrow');
    await pageWait(view, () => document.querySelector('.friend-marker-wrap'), undefined, 'friend marker', 6000);
  }
  assert.equal(await textOf(minimap, '#mini-status'), 'LIVE');
  harness.backend.revokeTokens();
  await waitUntil(() => harness.shell.token === null, { what: 'token deleted' });
  for (const [view, status] of [[page, '#map-status'], [minimap, '#mini-status']]) {
    await pageWait(view, () => !document.querySelector('.player-marker-wrap, .friend-marker-wrap'), undefined, 'markers gone');
    await pageWait(view, () => !document.querySelector('.connection-dot.online'), undefined, 'dot not live');
    assert.equal(await textOf(view, status), status === '#map-status' ? 'Connect Steam to begin' : 'CONNECT');
  }
  assert.equal(await textOf(page, '#connection-label'), 'Not connected');
  assert.equal(await textOf(page, '#heading-readout'), 'Heading —');
  harness.backend.clearRequests();
  harness.shell.calls = [];
  await page.waitForTimeout(1200);
  assert.deepEqual(harness.backend.requests(), [], 'no window asks without a token');
  assert.deepEqual(harness.shell.calls.filter((c) => c.command === 'plugin:http|fetch'), []);
});

test('a token paired in the dashboard is sent by the minimap\'s next request', async () => {
  harness.shell.token = null;
  const minimap = await harness.openPage('minimap', { viewport: { width: 316, height: 316 } });
  await page.waitForTimeout(700);
  assert.equal(await textOf(minimap, '#mini-status'), 'CONNECT');
  const minimapFetches = () => harness.shell.calls
    .filter((c) => c.label === 'minimap' && c.command === 'plugin:http|fetch')
    .map((c) => Object.fromEntries(c.args.clientConfig.headers).Authorization ?? null);
  assert.deepEqual(minimapFetches(), [], 'nothing is sent before pairing');

  await page.click('#connect-button');
  await waitUntil(() => harness.shell.opened.length === 1, { what: 'verification page opened' });
  harness.backend.approve({ code: new URL(harness.shell.opened[0]).searchParams.get('code') });
  await waitUntil(() => harness.shell.token, { what: 'token stored', timeout: 4000 });
  await waitUntil(() => minimapFetches().length > 0, { what: 'minimap request' });
  assert.equal(minimapFetches()[0], `Bearer ${harness.shell.token}`);
  await pageWait(minimap, () => document.getElementById('mini-status').textContent === 'LIVE', undefined, 'minimap live');
  await waitForMap(minimap, (s) => s.arrow, 'minimap arrow');
});

test('links to other sites open in the system browser, never in the page', async () => {
  const start = page.url();
  await page.click('.leaflet-control-attribution a[href^="https://leafletjs.com"]');
  await page.click('.sidebar-foot a');
  await waitUntil(() => harness.shell.opened.length === 2, { what: 'two links handed to the opener' });
  assert.match(harness.shell.opened[0], /^https:\/\/leafletjs\.com/);
  assert.equal(harness.shell.opened[1], await page.getAttribute('.sidebar-foot a', 'href'));
  assert.equal(page.url(), start);
  assert.equal(harness.context.pages().length, 1, 'no new window');
});

test('a missing manifest or layers file ends start-up with the fatal screen; names show as text', async () => {
  const cases = [
    { file: 'manifest.json', label: 'main', text: 'Error: Map manifest unavailable (404)' },
    { file: 'manifest.json', label: 'minimap', text: 'Error: Map manifest unavailable (404)' },
    { file: 'layers.json', label: 'main', text: 'Error: Map layers unavailable (404)' },
  ];
  for (const { file, label, text } of cases) {
    const pattern = `**/map-packs/gateway-v0.21.772/${file}`;
    await harness.context.route(pattern, (route) => route.fulfill({ status: 404, body: '' }));
    const failed = await harness.openPage(label);
    await pageWait(failed, () => document.querySelector('.fatal-error pre'), undefined, `${label} fatal screen`);
    assert.equal(await textOf(failed, '.fatal-error h1'), 'Tarnwick Companion could not start');
    assert.equal(await textOf(failed, '.fatal-error pre'), text);
    await harness.context.unroute(pattern);
    await failed.close();
  }

  const name = '<img src=x onerror="window.hacked=1">&amp;';
  const layers = { areas: [{ name, x: 0, y: 0, kind: 'text' }], sanctuaries: [{ name, x: 0, y: 0, kind: 'circle', radii: { rx: 11, ry: 11 } }] };
  await harness.context.route('**/layers.json', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(layers) }));
  const marked = await openDashboard();
  await marked.check('[data-map-layer="sanctuaries"]');
  assert.deepEqual(await marked.evaluate(() => [document.querySelector('.map-place-label').textContent,
    document.querySelector('.layer-sanctuaries').textContent, window.hacked ?? null]), [name, name, null]);
  await harness.context.unroute('**/layers.json');
});
