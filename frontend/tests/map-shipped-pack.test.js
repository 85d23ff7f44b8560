// The pack compiled into the program draws the stated shapes per layer.
// (Its categories, counts and aggregates are checked with its generator,
// tools/mapgen/tests.)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { layerDefinitions, layerFeatures } from '../src/map/layers.js';

const pack = new URL('../../map-packs/gateway-v0.21.772/', import.meta.url);
const manifest = JSON.parse(readFileSync(new URL('manifest.json', pack), 'utf8'));
const layersFile = JSON.parse(readFileSync(new URL('layers.json', pack), 'utf8'));

test('the shipped pack draws the stated mix of shapes in every layer', () => {
  const mix = Object.fromEntries(layerDefinitions.map((definition) => {
    const counts = {};
    for (const { shape } of layerFeatures(manifest, layersFile, definition)) counts[shape] = (counts[shape] ?? 0) + 1;
    return [definition.id, counts];
  }));
  assert.deepEqual(mix, {
    places: { label: 24 },
    landmarks: { label: 48 },
    sanctuaries: { circle: 6, circleMarker: 1 },
    patrols: { polygon: 14, circle: 3, circleMarker: 2 },
    migrations: { polygon: 7, circle: 5 },
    water: { circleMarker: 27 },
    caves: { circleMarker: 19 },
    salt: { circleMarker: 24 },
    routes: { polyline: 63 },
  });
});

test('every drawn point of the shipped pack lies on the basemap', () => {
  const inside = ([lat, lng]) => lat >= 0 && lat <= manifest.height && lng >= 0 && lng <= manifest.width;
  for (const definition of layerDefinitions) {
    for (const feature of layerFeatures(manifest, layersFile, definition)) {
      const points = feature.points ?? [feature.point];
      assert.ok(points.every(inside), `${definition.id}/${feature.name}`);
    }
  }
});
