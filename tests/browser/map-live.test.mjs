// The dashboard's map with the other windows and the back end: friends'
// markers, unlinking, pairing, outside links and a map pack that fails.
import { beforeEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { pageWait, textOf, waitUntil } from './harness.mjs';
import {
  dashboardMapSuite, mapState, near, openDashboard, pointOnBasemap, waitForMap,
} from './map-helpers.mjs';

const suite = dashboardMapSuite();
let harness;
let page;
beforeEach(() => { ({ harness, page } = suite); });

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
  const marked = await openDashboard(harness);
  await marked.check('[data-map-layer="sanctuaries"]');
  assert.deepEqual(await marked.evaluate(() => [document.querySelector('.map-place-label').textContent,
    document.querySelector('.layer-sanctuaries').textContent, window.hacked ?? null]), [name, name, null]);
  await harness.context.unroute('**/layers.json');
});
