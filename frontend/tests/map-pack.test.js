import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import {
  MAP_LAYERS_PATH, MAP_MANIFEST_PATH, fractionToMapPoint, gameToMapPoint, loadMapLayersFile,
  loadMapManifest, zoneCircleRadius,
} from '../src/map/pack.js';

const manifestText = readFileSync(new URL('./map-fixtures/manifest.json', import.meta.url), 'utf8');
const manifest = JSON.parse(manifestText);

function assertPoint(actual, [lat, lng], label) {
  assert.ok(Math.abs(actual[0] - lat) < 0.01 && Math.abs(actual[1] - lng) < 0.01,
    `${label}: got (${actual}), want (${lat}, ${lng})`);
}

test('game centimetres map onto the basemap through the calibration bounds', () => {
  const cases = [
    ['top left corner', -607000, -505000, [7817, 0]],
    ['bottom right corner', 509000, 607000, [0, 7800]],
    ['origin', 0, 0, [3565.28, 3542.27]],
    ['sanctuary Delta side', -18000, 228000, [3691.36, 5141.55]],
    ['beyond the bounds, not clamped', 609000, -605000, [-700.45, -701.44]],
  ];
  for (const [label, x, y, point] of cases) assertPoint(gameToMapPoint(manifest, x, y), point, label);
});

test('server fractions map onto the basemap without calibration', () => {
  const cases = [
    [{ x: 0.5, y: 0.5 }, [3908.5, 3900]],
    [{ x: 0, y: 0 }, [7817, 0]],
    [{ x: 1, y: 1 }, [0, 7800]],
    [{ x: 0.25, y: 0.1 }, [7035.3, 1950]],
  ];
  for (const [position, point] of cases) assertPoint(fractionToMapPoint(manifest, position), point, JSON.stringify(position));
});

test('zone circles average the two semi-axes in map units, falling back to 8 simple units', () => {
  const cases = [
    [{ rx: 11, ry: 11 }, 77.10],
    [{ rx: 8, ry: 11 }, 66.60],
    [{ rx: 0, ry: 0 }, 56.08],
    [{}, 56.08],
    [{ rx: null, ry: 11 }, 77.10],
    [{ rx: 89, ry: 85 }, 609.81],
    [{ rx: 89, ry: 85, rot: 70 }, 609.81],
  ];
  for (const [radii, radius] of cases) {
    const got = zoneCircleRadius(manifest, { radii });
    assert.ok(Math.abs(got - radius) < 0.01, `${JSON.stringify(radii)}: got ${got}, want ${radius}`);
  }
});

function fetchAnswering(routes) {
  const requested = [];
  const fetchFile = async (path) => {
    requested.push(path);
    const [status, body] = routes[path] ?? [404, 'not found'];
    return new Response(body, { status });
  };
  return { fetchFile, requested };
}

test('the pack loads from the page origin under the fixed pack path', async () => {
  const { fetchFile, requested } = fetchAnswering({
    [MAP_MANIFEST_PATH]: [200, manifestText],
    [MAP_LAYERS_PATH]: [200, '{"_meta": {}, "areas": []}'],
  });
  assert.deepEqual(await loadMapManifest(fetchFile), manifest);
  assert.deepEqual(await loadMapLayersFile(fetchFile), { _meta: {}, areas: [] });
  assert.deepEqual(requested, ['/map-packs/gateway-v0.21.772/manifest.json', '/map-packs/gateway-v0.21.772/layers.json']);
});

test('pack files that cannot be read fail with a clear text', async () => {
  const broken = (changes) => JSON.stringify({ ...manifest, ...changes });
  const bounds = manifest.calibration.simpleCodeBounds;
  const cases = [
    ['manifest missing', loadMapManifest, {}, { message: 'Map manifest unavailable (404)' }],
    ['manifest server error', loadMapManifest, { [MAP_MANIFEST_PATH]: [500, 'oops'] }, { message: 'Map manifest unavailable (500)' }],
    ['layers missing', loadMapLayersFile, {}, { message: 'Map layers unavailable (404)' }],
    ['manifest not JSON', loadMapManifest, { [MAP_MANIFEST_PATH]: [200, '{"id": '] }, SyntaxError],
    ['layers not JSON', loadMapLayersFile, { [MAP_LAYERS_PATH]: [200, 'basemap'] }, SyntaxError],
    ['layers not an object', loadMapLayersFile, { [MAP_LAYERS_PATH]: [200, 'null'] }, { message: 'Map layers file is not a JSON object' }],
    ['manifest not an object', loadMapManifest, { [MAP_MANIFEST_PATH]: [200, '[]'] }, { message: 'Map manifest is not a JSON object' }],
    ['no width', loadMapManifest, { [MAP_MANIFEST_PATH]: [200, broken({ width: '7800' })] }, /width must be a positive number/],
    ['no image', loadMapManifest, { [MAP_MANIFEST_PATH]: [200, broken({ image: '' })] }, /image must name the basemap file/],
    ['no bounds', loadMapManifest, { [MAP_MANIFEST_PATH]: [200, broken({ calibration: {} })] }, /simpleCodeBounds/],
    ['empty bounds', loadMapManifest,
      { [MAP_MANIFEST_PATH]: [200, broken({ calibration: { simpleCodeBounds: { ...bounds, maxY: bounds.minY } } })] },
      /maxY must be above minY/],
  ];
  for (const [label, load, routes, expected] of cases) {
    await assert.rejects(load(fetchAnswering(routes).fetchFile), expected, label);
  }
});
