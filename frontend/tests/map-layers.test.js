import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import {
  LAYER_VISIBILITY_KEY, MAP_SETTINGS_CHANNEL, MINIMAP_OVERLAYS_KEY, applyMinimapLayers, layerDefinitions, layerEntries,
  layerFeature, layerSummary, minimapOverlaysEnabled, readStoredLayerMap, recordLayerChoice, recordMinimapOverlays,
  storedLayerVisibility, syncMinimapLayers,
} from '../src/map/layers.js';

const manifest = JSON.parse(readFileSync(new URL('./map-fixtures/manifest.json', import.meta.url), 'utf8'));
const definition = (id) => layerDefinitions.find((layer) => layer.id === id);

function memoryStorage(values = {}) {
  const items = new Map(Object.entries(values));
  return {
    getItem: (key) => (items.has(key) ? items.get(key) : null),
    setItem: (key, value) => items.set(key, String(value)),
  };
}

function fakeView() {
  const shown = new Set();
  return {
    layerDefinitions: layerDefinitions.map(layerSummary),
    setLayerVisible(id, visible) {
      if (visible) shown.add(id);
      else shown.delete(id);
    },
    shown: () => [...shown].sort(),
  };
}

test('the nine layers in order, with what a map view tells about them', () => {
  assert.deepEqual(layerDefinitions.map(layerSummary), [
    { id: 'places', label: 'Place names', color: '#f0eadb', defaultVisible: true },
    { id: 'landmarks', label: 'Landmarks', color: '#d6c590', defaultVisible: true },
    { id: 'sanctuaries', label: 'Sanctuaries', color: '#76d39b', defaultVisible: false },
    { id: 'patrols', label: 'Patrol zones', color: '#e9b85f', defaultVisible: false },
    { id: 'migrations', label: 'Migration zones', color: '#d780df', defaultVisible: false },
    { id: 'water', label: 'Water', color: '#65b8ef', defaultVisible: false },
    { id: 'caves', label: 'Caves', color: '#c0a17a', defaultVisible: false },
    { id: 'salt', label: 'Salt licks', color: '#f0d9b6', defaultVisible: false },
    { id: 'routes', label: 'Roads & trails', color: '#c7b48b', defaultVisible: false },
  ]);
  assert.equal(new Set(layerDefinitions.flatMap((layer) => layer.categories)).size, 15);
});

test('a layer draws its categories in order and skips entries without a finite x and y', () => {
  const file = {
    caves_surface: [{ name: 'a', x: 1, y: 2 }, { name: 'text x', x: '1', y: 2 }],
    cave_exits_down: [{ name: 'b', x: 3, y: 4 }, { name: 'no y', x: 3 }, { name: 'null x', x: null, y: 1 }],
    cave_exits_up: [{ name: 'c', x: 5, y: 6 }, null],
    caves_underwater: 'not a list',
  };
  assert.deepEqual(layerEntries(file, definition('caves')).map((entry) => entry.name), ['a', 'c', 'b']);
  assert.deepEqual(layerEntries({}, definition('routes')), []);
});

test('each entry gets the shape its layer mode and geometry call for', () => {
  const square = [[-18000, 228000], [-8000, 228000], [-8000, 238000], [-18000, 238000], [-18000, 228000]];
  const cases = [
    ['place name', 'places', { name: 'Rock <A>', x: 0, y: 0, kind: 'text' },
      { shape: 'label', className: 'map-place-label' }],
    ['landmark', 'landmarks', { name: 'Peak', x: 0, y: 0, kind: 'text' },
      { shape: 'label', className: 'map-place-label landmark' }],
    ['closed migration line', 'migrations', { name: 'M', x: -18000, y: 228000, kind: 'line', polyline: square },
      { shape: 'polygon', points: 5, fillOpacity: 0.12, permanent: true }],
    ['zone with points and radii', 'patrols', { name: 'P', x: -18000, y: 228000, radii: { rx: 9 }, polyline: square.slice(0, 3) },
      { shape: 'polygon', points: 3, fillOpacity: 0.12, permanent: true }],
    ['zone circle', 'sanctuaries', { name: 'Delta side', x: -18000, y: 228000, kind: 'circle', radii: { rx: 11, ry: 11, rot: 0 } },
      { shape: 'circle', radius: 77.10, fillOpacity: 0.14, permanent: true }],
    ['two-point patrol path', 'patrols', { name: 'P2', x: -18000, y: 228000, kind: 'path', polyline: square.slice(0, 2) },
      { shape: 'circleMarker', radius: 3.5, fillColor: '#e9b85f', permanent: true }],
    ['zone with nothing but a point', 'sanctuaries', { name: 'S', x: -18000, y: 228000, kind: 'text' },
      { shape: 'circleMarker', radius: 3.5, fillColor: '#76d39b', permanent: true }],
    ['cave path', 'caves', { name: 'C', x: -18000, y: 228000, kind: 'path', polyline: square },
      { shape: 'circleMarker', radius: 3.5, fillColor: '#c0a17a', permanent: true }],
    ['water with radii', 'water', { name: 'W', x: -18000, y: 228000, radii: { rx: 5, ry: 5 } },
      { shape: 'circleMarker', radius: 3.5, fillColor: '#65b8ef', permanent: true }],
    ['road', 'routes', { name: 'R', x: -18000, y: 228000, kind: 'path', polyline: square.slice(0, 2) },
      { shape: 'polyline', points: 2, permanent: false }],
    ['road with one point', 'routes', { name: 'R1', x: -18000, y: 228000, kind: 'path', polyline: square.slice(0, 1) },
      { shape: 'circleMarker', radius: 3.5, fillColor: '#c7b48b', permanent: true }],
    ['road with a malformed point', 'routes', { name: 'R2', x: -18000, y: 228000, polyline: [square[0], ['a', 1], square[1]] },
      { shape: 'polyline', points: 2, permanent: false }],
  ];
  for (const [label, layerId, entry, want] of cases) {
    const feature = layerFeature(manifest, definition(layerId), entry);
    assert.equal(feature.shape, want.shape, label);
    assert.equal(feature.name, entry.name, label);
    const p = feature.point ?? feature.points[0];
    assert.ok(Math.abs(p[0] - (entry.x === 0 ? 3565.28 : 3691.36)) < 0.01, `${label}: anchor ${p}`);
    if (want.className) assert.equal(feature.className, want.className, label);
    if (want.points) assert.equal(feature.points.length, want.points, label);
    if (want.radius) assert.ok(Math.abs(feature.radius - want.radius) < 0.01, `${label}: radius ${feature.radius}`);
    if (want.fillOpacity) {
      assert.deepEqual(feature.style, {
        color: definition(layerId).color, weight: 1.5, opacity: 0.9, fillColor: definition(layerId).color,
        fillOpacity: want.fillOpacity,
      }, label);
    }
    if (want.fillColor) {
      assert.deepEqual(feature.style, { color: '#090b0a', weight: 1, fillColor: want.fillColor, fillOpacity: 0.95 }, label);
    }
    if (want.shape === 'polyline') {
      assert.deepEqual(feature.style, { color: '#c7b48b', weight: 1.35, opacity: 0.72 }, label);
    }
    if (want.shape === 'label') {
      assert.equal(feature.tooltip, undefined, `${label}: labels get no tooltip`);
    } else {
      assert.deepEqual(feature.tooltip, {
        className: `map-feature-label layer-${layerId}`, direction: 'center', opacity: 0.95, permanent: want.permanent,
      }, label);
    }
  }
  for (const x of ['5', null, undefined, Infinity]) {
    assert.equal(layerFeature(manifest, definition('water'), { name: 'bad', x, y: 0 }), null, String(x));
  }
});

const ALL_OFF = [];
const DEFAULTS = ['landmarks', 'places'];

test('stored layer choices give each layer its visibility, defaults where nothing usable is stored', () => {
  const cases = [
    ['nothing stored', undefined, DEFAULTS],
    ['water on, places off', '{"water":true,"places":false}', ['landmarks', 'water']],
    ['not JSON', '{water', DEFAULTS],
    ['an array', '[true, false]', DEFAULTS],
    ['a text', '"water"', DEFAULTS],
    ['null', 'null', DEFAULTS],
    ['null and text values', '{"places":null,"landmarks":"false","caves":"true"}', DEFAULTS],
    ['unknown ids', '{"lava":true,"routes":true}', ['landmarks', 'places', 'routes']],
  ];
  for (const [label, text, shown] of cases) {
    const storage = memoryStorage(text === undefined ? {} : { [LAYER_VISIBILITY_KEY]: text });
    const view = fakeView();
    const visibility = storedLayerVisibility(view, storage);
    assert.deepEqual(Object.keys(visibility), layerDefinitions.map((layer) => layer.id), label);
    assert.deepEqual(Object.keys(visibility).filter((id) => visibility[id]).sort(), shown, label);
    applyMinimapLayers(view, readStoredLayerMap(storage), true);
    assert.deepEqual(view.shown(), shown, label);
  }
});

test('the corner map overlays are on unless stored as exactly "false", and off hides every layer', () => {
  const cases = [[undefined, true], ['false', false], ['true', true], ['False', true], ['0', true], ['', true]];
  for (const [text, enabled] of cases) {
    const storage = memoryStorage(text === undefined ? {} : { [MINIMAP_OVERLAYS_KEY]: text });
    assert.equal(minimapOverlaysEnabled(storage), enabled, String(text));
  }
  const view = fakeView();
  applyMinimapLayers(view, { water: true, caves: true }, true);
  assert.deepEqual(view.shown(), ['caves', 'landmarks', 'places', 'water']);
  applyMinimapLayers(view, { water: true, caves: true }, false);
  assert.deepEqual(view.shown(), ALL_OFF);
});

function fakeChannel() {
  const target = new EventTarget();
  return {
    addEventListener: target.addEventListener.bind(target),
    removeEventListener: target.removeEventListener.bind(target),
    deliver: (data) => target.dispatchEvent(new MessageEvent('message', { data })),
  };
}

test('the minimap follows the stored choice and the messages of the map settings channel', () => {
  const storage = memoryStorage({ [LAYER_VISIBILITY_KEY]: '{"caves":true}' });
  const channel = fakeChannel();
  const view = fakeView();
  const stop = syncMinimapLayers(view, { storage, channel });
  const steps = [
    ['at once: stored map', null, ['caves', 'landmarks', 'places']],
    ['layers message', { type: 'layers', layers: { water: true, places: false } }, ['landmarks', 'water']],
    ['overlays off', { type: 'minimap-overlays', enabled: false }, ALL_OFF],
    ['overlays on re-applies the stored map', { type: 'minimap-overlays', enabled: true }, ['caves', 'landmarks', 'places']],
    ['layers message without layers uses the stored map', { type: 'layers' }, ['caves', 'landmarks', 'places']],
    ['other types are ignored', { type: 'prime', layers: {} }, ['caves', 'landmarks', 'places']],
    ['not an object', 'layers', ['caves', 'landmarks', 'places']],
  ];
  for (const [label, message, shown] of steps) {
    if (message !== null) channel.deliver(message);
    assert.deepEqual(view.shown(), shown, label);
  }
  storage.setItem(MINIMAP_OVERLAYS_KEY, 'false');
  channel.deliver({ type: 'layers', layers: { routes: true } });
  assert.deepEqual(view.shown(), ALL_OFF, 'layers message while overlays are stored off');
  stop();
  channel.deliver({ type: 'minimap-overlays', enabled: true });
  assert.deepEqual(view.shown(), ALL_OFF, 'no longer following after stop');
});

test('ticking a layer stores only that layer and the minimap shows what the dashboard shows', async () => {
  const storage = memoryStorage({ [LAYER_VISIBILITY_KEY]: 'not json' });
  const dashboardChannel = new BroadcastChannel(MAP_SETTINGS_CHANNEL);
  const minimapChannel = new BroadcastChannel(MAP_SETTINGS_CHANNEL);
  try {
    const dashboard = fakeView();
    const minimap = fakeView();
    syncMinimapLayers(minimap, { storage, channel: minimapChannel });
    assert.deepEqual(minimap.shown(), DEFAULTS);

    const received = new Promise((resolve) => minimapChannel.addEventListener('message', resolve, { once: true }));
    const layerMap = readStoredLayerMap(storage);
    applyMinimapLayers(dashboard, layerMap, true);
    recordLayerChoice(dashboard, layerMap, 'water', true, { storage, channel: dashboardChannel });
    assert.equal(storage.getItem(LAYER_VISIBILITY_KEY), '{"water":true}');
    assert.deepEqual((await received).data, { type: 'layers', layers: { water: true } });
    assert.deepEqual(minimap.shown(), ['landmarks', 'places', 'water']);
    assert.deepEqual(minimap.shown(), dashboard.shown());

    const overlaysOff = new Promise((resolve) => minimapChannel.addEventListener('message', resolve, { once: true }));
    recordMinimapOverlays(false, { storage, channel: dashboardChannel });
    assert.equal(storage.getItem(MINIMAP_OVERLAYS_KEY), 'false');
    assert.deepEqual((await overlaysOff).data, { type: 'minimap-overlays', enabled: false });
    assert.deepEqual(minimap.shown(), ALL_OFF);
    assert.deepEqual(dashboard.shown(), ['landmarks', 'places', 'water'], 'the dashboard ignores the overlays flag');
  } finally {
    dashboardChannel.close();
    minimapChannel.close();
  }
});
