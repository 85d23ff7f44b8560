// The committed placeholder pack is exactly what the generator makes, and it
// has the format, categories, counts and aggregates of the Gateway pack.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { writePack } from '../generate.mjs';
import { AGGREGATES, CATEGORY_KEYS, ENTRY_COUNTS, FOOD_GROUP_KEYS } from '../pack.mjs';

const packFolder = new URL('../../../map-packs/gateway-v0.21.772/', import.meta.url);
const committed = (name) => readFileSync(new URL(name, packFolder));
const manifestText = committed('manifest.json').toString('utf8');
const layersText = committed('layers.json').toString('utf8');
const manifest = JSON.parse(manifestText);
const layers = JSON.parse(layersText);
const basemap = committed('basemap.webp');

test('the generator reproduces the committed pack byte for byte', () => {
  const folder = mkdtempSync(join(tmpdir(), 'mapgen-test-'));
  try {
    writePack(folder);
    for (const name of ['manifest.json', 'layers.json', 'basemap.webp']) {
      const made = readFileSync(join(folder, name));
      const kept = committed(name);
      assert.ok(made.equals(kept), `${name}: generated ${made.length} bytes differ from the committed ${kept.length}; `
        + 'regenerate with: node tools/mapgen/generate.mjs map-packs/gateway-v0.21.772');
    }
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
});

test('the manifest has the pack format, key order and the basemap\'s real digest', () => {
  assert.deepEqual(Object.keys(manifest), [
    'id', 'displayName', 'vulnonaMapId', 'gameBuildMin', 'gameBuildMax', 'released', 'image', 'width', 'height',
    'sha256', 'sourcePage', 'sourceAsset', 'attribution', 'rightsNotice', 'calibration',
  ]);
  assert.deepEqual(
    [manifest.id, manifest.displayName, manifest.vulnonaMapId, manifest.gameBuildMin, manifest.gameBuildMax],
    ['gateway-v0.21.772', 'Gateway v0.21.772', 'Gateway_v0.21.7', '0.21.720', '0.21.772'],
  );
  assert.deepEqual([manifest.released, manifest.image, manifest.width, manifest.height],
    ['2026-08-09', 'basemap.webp', 7800, 7817]);
  assert.match(manifest.sha256, /^[0-9A-F]{64}$/);
  assert.equal(manifest.sha256, createHash('sha256').update(basemap).digest('hex').toUpperCase());
  for (const key of ['sourcePage', 'sourceAsset']) assert.match(manifest[key], /^https:\/\/\S+$/, key);
  assert.match(manifest.attribution, /placeholder/);
  assert.match(manifest.rightsNotice, /placeholder/);
  assert.deepEqual(Object.keys(manifest.calibration), ['status', 'simpleCodeBounds', 'unrealCentimetersPerSimpleUnit', 'notes']);
  assert.equal(manifest.calibration.status, 'live-client-rcon-validated-2026-08-25');
  assert.deepEqual(Object.entries(manifest.calibration.simpleCodeBounds),
    [['minX', -607], ['maxX', 509], ['minY', -505], ['maxY', 607]]);
  assert.equal(manifest.calibration.unrealCentimetersPerSimpleUnit, 1000);
});

test('the basemap is a lossy WebP of 7800 x 7817 pixels', () => {
  assert.equal(basemap.toString('ascii', 0, 4), 'RIFF');
  assert.equal(basemap.readUInt32LE(4), basemap.length - 8);
  assert.equal(basemap.toString('ascii', 8, 12), 'WEBP');
  assert.equal(basemap.toString('ascii', 12, 16), 'VP8 ', 'a simple lossy file: one VP8 chunk');
  // VP8 key frame: 3 bytes of frame tag, start code 9d 01 2a, then 14-bit width and height.
  assert.deepEqual([...basemap.subarray(23, 26)], [0x9d, 0x01, 0x2a]);
  assert.equal(basemap.readUInt16LE(26) & 0x3fff, 7800);
  assert.equal(basemap.readUInt16LE(28) & 0x3fff, 7817);
});

test('the layers file has the 75 categories with the stated counts and aggregates', () => {
  assert.equal(layersText, `${JSON.stringify(layers, null, 2)}\n`, 'indented by two spaces');
  assert.deepEqual(Object.keys(layers), ['_meta', ...CATEGORY_KEYS]);
  assert.equal(CATEGORY_KEYS.length, 75);
  assert.deepEqual(Object.keys(layers._meta), [
    'version', 'calibration_status', 'map_version', 'source', 'source_urls', 'fetched_utc', 'taxonomy_changelog',
    'deprecated_keys', 'food_group_keys',
  ]);
  assert.equal(layers._meta.version, 4);
  assert.equal(layers._meta.map_version, 'Gateway_v0.21.7');
  assert.match(layers._meta.fetched_utc, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
  assert.deepEqual(layers._meta.taxonomy_changelog.map((text) => text.slice(0, 3)), ['v4 ', 'v3 ', 'v2 ']);
  assert.deepEqual(layers._meta.deprecated_keys, ['landmarks', 'water', 'caves']);
  assert.deepEqual(layers._meta.food_group_keys, FOOD_GROUP_KEYS);

  const counts = Object.fromEntries(CATEGORY_KEYS.map((key) => [key, layers[key].length]).filter(([, n]) => n > 0));
  assert.deepEqual(counts, ENTRY_COUNTS);
  assert.equal(Object.values(counts).reduce((a, b) => a + b), 383);
  for (const [aggregate, parts] of Object.entries(AGGREGATES)) {
    assert.deepEqual(layers[aggregate], parts.flatMap((part) => layers[part]), aggregate);
  }
});

const ENTRY_KEYS = ['name', 'x', 'y', 'angle_deg', 'kind', 'source', 'updated', 'note', 'radii', 'polyline', 'underwater', 'cave_name'];

test('every entry has the entry format', () => {
  const entries = CATEGORY_KEYS.flatMap((category) => layers[category].map((entry) => [category, entry]));
  const polylineLengths = [];
  for (const [category, entry] of entries) {
    const where = `${category}/${entry.name}`;
    const keys = Object.keys(entry);
    assert.deepEqual(keys, ENTRY_KEYS.filter((key) => keys.includes(key)), `${where}: key order`);
    assert.equal(typeof entry.name, 'string', where);
    assert.ok(Number.isInteger(entry.x) && Number.isInteger(entry.y), `${where}: integer position`);
    assert.ok(['text', 'circle', 'path', 'line'].includes(entry.kind), `${where}: kind ${entry.kind}`);
    const source = category === 'salt_licks' ? /^[\w-]+:Gateway_v0\.21\.7:data_4$/ : /^[\w-]+:Gateway_v0\.21\.7$/;
    assert.match(entry.source, source, where);
    assert.equal('radii' in entry, entry.kind === 'circle', `${where}: radii exactly on circles`);
    assert.equal('polyline' in entry, entry.kind === 'path' || entry.kind === 'line', `${where}: polyline on paths`);
    if (entry.polyline) {
      polylineLengths.push(entry.polyline.length);
      assert.deepEqual(entry.polyline[0], [entry.x, entry.y], `${where}: starts at its anchor`);
      assert.ok(entry.polyline.every((p) => p.length === 2 && p.every(Number.isInteger)), `${where}: integer pairs`);
    }
    if (entry.kind === 'line') assert.deepEqual(entry.polyline.at(-1), entry.polyline[0], `${where}: closed`);
    assert.equal('angle_deg' in entry, category === 'air_currents', `${where}: angle`);
    assert.equal('note' in entry, category === 'updrafts', `${where}: note`);
    assert.equal('updated' in entry, category === 'salt_licks', `${where}: updated`);
    if (entry.updated) assert.match(entry.updated, /^\d{4}\/\d\d\/\d\d$/, where);
    assert.equal('cave_name' in entry, category.startsWith('cave_exits'), `${where}: cave name`);
    if (!['caves_underwater', 'caves'].includes(category)) assert.ok(!('underwater' in entry), `${where}: underwater`);
  }
  assert.deepEqual([Math.min(...polylineLengths), Math.max(...polylineLengths)], [2, 88]);
  const angles = layers.air_currents.map((entry) => entry.angle_deg);
  assert.deepEqual([Math.min(...angles), Math.max(...angles)], [-153.1, 180]);
  assert.ok(layers.caves_underwater.every((entry) => entry.underwater === true));
  const caveNames = new Set(layers.caves_surface.map((cave) => cave.name));
  assert.ok([...layers.cave_exits_up, ...layers.cave_exits_down].every((exit) => caveNames.has(exit.cave_name)));
  const deltaSide = layers.sanctuaries.find((entry) => entry.name === 'Delta side');
  assert.deepEqual([deltaSide?.x, deltaSide?.y], [-18000, 228000]);
});
