// Builds the placeholder layers file: every category of the Gateway scheme
// with the stated entry counts, the stated mix of geometries and the one
// known entry ("Delta side"), placed on the placeholder island.
import { createRandom } from './random.mjs';
import { SHORE_LEVEL } from './terrain.mjs';
import {
  AGGREGATES, CATEGORY_KEYS, CENTIMETRES_PER_SIMPLE_UNIT, DASHBOARD_START_SCALE, ENTRY_COUNTS, FOOD_GROUP_KEYS,
  IMAGE_HEIGHT, IMAGE_WIDTH, SIMPLE_CODE_BOUNDS,
} from './pack.mjs';

const MAP_VERSION = 'Gateway_v0.21.7';
const SOURCE = `mapgen-placeholder:${MAP_VERSION}`;
const SALT_LICK_SOURCE = `${SOURCE}:data_4`;
const ENTRY_KEY_ORDER = [
  'name', 'x', 'y', 'angle_deg', 'kind', 'source', 'updated', 'note', 'radii', 'polyline', 'underwater', 'cave_name',
];

/** One entry with its keys in file order; absent fields are left out. */
function entry(fields) {
  const unknown = Object.keys(fields).filter((key) => !ENTRY_KEY_ORDER.includes(key));
  if (unknown.length > 0) throw new Error(`unknown entry keys: ${unknown.join(', ')}`);
  const result = {};
  for (const key of ENTRY_KEY_ORDER) if (fields[key] !== undefined) result[key] = fields[key];
  return result;
}

const numbered = (prefix, index, count) => `${prefix} ${String(index + 1).padStart(String(count).length, '0')}`;

function createPlacer(random, terrain) {
  const b = SIMPLE_CODE_BOUNDS;
  const unit = CENTIMETRES_PER_SIMPLE_UNIT;
  const isLand = ({ x, y }) => {
    const down = (x / unit - b.minX) / (b.maxX - b.minX);
    const across = (y / unit - b.minY) / (b.maxY - b.minY);
    if (down < 0.03 || down > 0.97 || across < 0.03 || across > 0.97) return false;
    return terrain(across, down) > SHORE_LEVEL + 0.04;
  };
  const groups = new Map();
  /** A random land point at least `spacing` centimetres from the others of its group. */
  const place = (group, spacing) => {
    if (!groups.has(group)) groups.set(group, []);
    const taken = groups.get(group);
    for (let attempt = 0; attempt < 4000; attempt += 1) {
      const point = {
        x: Math.round(random.between(b.minX, b.maxX) * unit),
        y: Math.round(random.between(b.minY, b.maxY) * unit),
      };
      const room = attempt < 3000 ? spacing : 0;
      if (isLand(point) && taken.every((other) => Math.hypot(other.x - point.x, other.y - point.y) >= room)) {
        taken.push(point);
        return point;
      }
    }
    throw new Error(`no land left on the placeholder island for ${group}`);
  };
  const reserve = (group, point) => {
    if (!groups.has(group)) groups.set(group, []);
    groups.get(group).push(point);
  };
  return { place, reserve, isLand };
}

/** A wandering path of exactly `count` points from `start`, turning away from the sea. */
function walk(random, isLand, start, count, stepLength) {
  const points = [[start.x, start.y]];
  let heading = random.between(0, 2 * Math.PI);
  let here = start;
  while (points.length < count) {
    heading += random.between(-0.45, 0.45);
    let next = null;
    for (let turn = 0; turn < 8 && next === null; turn += 1) {
      const angle = heading + (turn % 2 === 0 ? 1 : -1) * Math.ceil(turn / 2) * (Math.PI / 4);
      const candidate = {
        x: Math.round(here.x + Math.cos(angle) * stepLength),
        y: Math.round(here.y + Math.sin(angle) * stepLength),
      };
      if (isLand(candidate)) {
        next = candidate;
        heading = angle;
      }
    }
    if (next === null) {
      heading += Math.PI;
      next = here;
    }
    points.push([next.x, next.y]);
    here = next;
  }
  return points;
}

/** A ring of `count` distinct points around `centre`, closed by repeating the first when asked. */
function ring(random, centre, count, radius, closed) {
  const offset = random.between(0, 2 * Math.PI);
  const points = [];
  for (let i = 0; i < count; i += 1) {
    const angle = offset + (2 * Math.PI * i) / count + random.between(-0.2, 0.2);
    const reach = radius * random.between(0.65, 1);
    points.push([Math.round(centre.x + Math.cos(angle) * reach), Math.round(centre.y + Math.sin(angle) * reach)]);
  }
  if (closed) points.push([...points[0]]);
  return points;
}

const anchored = (points) => ({ x: points[0][0], y: points[0][1], polyline: points });

/** Lays out `counts` kinds in a seeded order, e.g. { polygon: 14, circle: 3 }. */
function shuffledKinds(random, counts) {
  const kinds = Object.entries(counts).flatMap(([kind, count]) => Array(count).fill(kind));
  for (let i = kinds.length - 1; i > 0; i -= 1) {
    const j = random.integer(0, i);
    [kinds[i], kinds[j]] = [kinds[j], kinds[i]];
  }
  return kinds;
}

function zoneEntries(random, placer, { prefix, name, shapes, circleRadii, polygonKind, polygonSizes, spacing }) {
  const kinds = shuffledKinds(random, shapes);
  const radii = [...circleRadii];
  const sizes = [...polygonSizes];
  return kinds.map((shape, index) => {
    const centre = placer.place(prefix, spacing);
    if (shape === 'circle') {
      return entry({ name: name(index), ...centre, kind: 'circle', source: SOURCE, radii: radii.shift() });
    }
    if (shape === 'pair') {
      const line = walk(random, placer.isLand, centre, 2, random.between(4000, 9000));
      return entry({ name: name(index), ...anchored(line), kind: 'path', source: SOURCE, polyline: line });
    }
    const { distinct, closed } = sizes.shift();
    const outline = ring(random, centre, distinct, random.between(18000, 42000), closed);
    return entry({ name: name(index), ...anchored(outline), kind: polygonKind, source: SOURCE, polyline: outline });
  });
}

function radiiOf(rx, ry, rot) {
  return { rx, ry, rot };
}

function sanctuaries(random, placer) {
  // The one entry whose place is known: the sanctuary "Delta side".
  const deltaSide = entry({
    name: 'Delta side', x: -18000, y: 228000, kind: 'circle', source: SOURCE, radii: radiiOf(11, 11, 0),
  });
  placer.reserve('Sanctuary', { x: deltaSide.x, y: deltaSide.y });
  const others = zoneEntries(random, placer, {
    prefix: 'Sanctuary', name: (index) => `Sanctuary ${index + 2}`, shapes: { circle: 5, pair: 1 },
    polygonKind: 'path', polygonSizes: [],
    circleRadii: [radiiOf(8, 11, 20), radiiOf(14, 10, -35), radiiOf(9, 9, 0), radiiOf(12, 16, 60), radiiOf(10, 7, 0)],
    spacing: 90000,
  });
  return [deltaSide, ...others];
}

function patrolZones(random, placer) {
  const polygonSizes = [3, 4, 5, 6, 7, 8, 9, 10, 12, 5, 6, 4, 11, 7]
    .map((distinct, index) => ({ distinct, closed: index % 2 === 0 }));
  return zoneEntries(random, placer, {
    prefix: 'Patrol zone', name: (index) => numbered('Patrol zone', index, 19),
    shapes: { polygon: 14, circle: 3, pair: 2 }, polygonKind: 'path', polygonSizes,
    circleRadii: [radiiOf(18, 14, 0), radiiOf(22, 22, 0), radiiOf(15, 19, 45)],
    spacing: 60000,
  });
}

function migrations(random, placer) {
  // Closed lines: the distinct corners, then the first corner again.
  const polygonSizes = [4, 5, 6, 7, 8, 9, 6].map((distinct) => ({ distinct, closed: true }));
  return zoneEntries(random, placer, {
    prefix: 'Migration zone', name: (index) => numbered('Migration zone', index, 12),
    shapes: { polygon: 7, circle: 5 }, polygonKind: 'line', polygonSizes,
    circleRadii: [radiiOf(42, 38, 0), radiiOf(89, 85, 10), radiiOf(55, 61, -20), radiiOf(36, 30, 0), radiiOf(70, 64, 75)],
    spacing: 110000,
  });
}

// How much room a label takes at the dashboard's start view, in screen pixels,
// as the map's stylesheet draws it in the sans-serif font it falls back to on
// Debian (DejaVu Sans Bold): per character, the line's height, and what the
// text stroke adds on every side. Names are short, so that all of them fit.
const LABEL_LOOKS = {
  place: { charWidth: 14 * 0.68, height: 17, stroke: 4 },
  landmark: { charWidth: 11.5 * 0.68, height: 14, stroke: 1 },
};
const LABEL_GAP = 3;
const LABEL_GRID = 2;

/**
 * Places labels so that no two of them overlap at the dashboard's start view:
 * each label takes the first free place, in reading order, of the land points
 * on a grid of screen pixels there. Random places would leave gaps too small
 * for the last ones.
 */
function createLabelPlacer(isLand) {
  const b = SIMPLE_CODE_BOUNDS;
  const unit = CENTIMETRES_PER_SIMPLE_UNIT;
  const across = IMAGE_WIDTH * DASHBOARD_START_SCALE;
  const down = IMAGE_HEIGHT * DASHBOARD_START_SCALE;
  // Screen pixels at the start view to game centimetres.
  const toGame = (left, top) => ({
    x: Math.round((b.minX + (top / down) * (b.maxX - b.minX)) * unit),
    y: Math.round((b.minY + (left / across) * (b.maxY - b.minY)) * unit),
  });
  const candidates = [];
  for (let top = 0; top < down; top += LABEL_GRID) {
    for (let left = 0; left < across; left += LABEL_GRID) {
      if (isLand(toGame(left, top))) candidates.push({ left, top });
    }
  }
  const taken = [];
  const overlaps = (a, c) => a.left < c.right && c.left < a.right && a.top < c.bottom && c.top < a.bottom;
  return (name, looks) => {
    const halfWidth = (name.length * looks.charWidth) / 2 + looks.stroke + LABEL_GAP / 2;
    const halfHeight = looks.height / 2 + looks.stroke + LABEL_GAP / 2;
    for (const { left, top } of candidates) {
      const box = { left: left - halfWidth, right: left + halfWidth, top: top - halfHeight, bottom: top + halfHeight };
      if (box.left < 0 || box.right > across || box.top < 0 || box.bottom > down) continue;
      if (taken.every((other) => !overlaps(box, other))) {
        taken.push(box);
        return toGame(left, top);
      }
    }
    throw new Error(`no room left on the placeholder island for the label ${name}`);
  };
}

function labelEntries(placeLabel, { prefix, count, looks }) {
  return Array.from({ length: count }, (_, index) => {
    const name = numbered(prefix, index, count);
    return entry({ name, ...placeLabel(name, looks), kind: 'text', source: SOURCE });
  });
}

function pointEntries(placer, { prefix, count, group, spacing, extra = () => ({}), source = SOURCE }) {
  return Array.from({ length: count }, (_, index) => {
    const point = placer.place(group ?? prefix, spacing);
    return entry({ name: numbered(prefix, index, count), ...point, kind: 'text', source, ...extra(index, point) });
  });
}

/** One path per element of `lengths`, each of that many points. */
function pathEntries(random, placer, { prefix, group, spacing, lengths, stepLength, extra = () => ({}) }) {
  const count = lengths.length;
  return lengths.map((length, index) => {
    const start = placer.place(group ?? prefix, spacing);
    const line = walk(random, placer.isLand, start, length, random.between(stepLength * 0.6, stepLength));
    return entry({
      name: numbered(prefix, index, count), ...anchored(line), kind: 'path', source: SOURCE, polyline: line, ...extra(index),
    });
  });
}

const round1 = (value) => Math.round(value * 10) / 10;

function airCurrents(random, placer) {
  const count = ENTRY_COUNTS.air_currents;
  const angles = Array.from({ length: count }, () => round1(random.between(-153, 179.9)));
  angles[4] = -153.1;
  angles[17] = 180.0;
  return pointEntries(placer, {
    prefix: 'Air current', count, spacing: 40000,
    extra: (index) => ({ angle_deg: angles[index] }),
  });
}

function updrafts(random, placer) {
  const windows = ['7:30-20:00', '(always)', '6:00-18:30', '9:00-21:00', '(always)', '5:00-11:00'];
  return pointEntries(placer, {
    prefix: 'Updraft', count: ENTRY_COUNTS.updrafts, spacing: 40000,
    extra: () => ({ note: random.pick(windows) }),
  });
}

function saltLicks(random, placer) {
  const dates = ['2026/06/19', '2026/05/02', '2026/07/11', '2026/04/27'];
  return pointEntries(placer, {
    prefix: 'Salt lick', count: ENTRY_COUNTS.salt_licks, spacing: 35000, source: SALT_LICK_SOURCE,
    extra: () => ({ updated: random.pick(dates) }),
  });
}

function caves(random, placer) {
  const surface = pathEntries(random, placer, {
    prefix: 'Cave', spacing: 50000, stepLength: 5000, lengths: [2, 3, 4, 5, 6, 3, 4, 2, 5, 4],
  });
  const underwater = pathEntries(random, placer, {
    prefix: 'Underwater cave', group: 'Cave', spacing: 50000, stepLength: 5000, lengths: [3, 4],
    extra: () => ({ underwater: true }),
  });
  const exit = (direction, count) => Array.from({ length: count }, (_, index) => {
    const cave = surface[(index * 3 + (direction === 'up' ? 0 : 1)) % surface.length];
    const [endX, endY] = cave.polyline[cave.polyline.length - 1];
    return entry({
      name: `${cave.name} exit ${direction} ${index + 1}`,
      x: endX + random.integer(-3000, 3000), y: endY + random.integer(-3000, 3000),
      kind: 'text', source: SOURCE, cave_name: cave.name,
    });
  });
  return { surface, underwater, up: exit('up', 3), down: exit('down', 4) };
}

function routes(random, placer) {
  // 2 to 88 points, as in the real pack.
  const roadLengths = Array.from({ length: 44 }, () => random.integer(3, 30));
  roadLengths[7] = 88;
  const trailLengths = Array.from({ length: 19 }, () => random.integer(2, 14));
  trailLengths[3] = 2;
  return {
    roads: pathEntries(random, placer, { prefix: 'Road', spacing: 30000, stepLength: 9000, lengths: roadLengths }),
    trails: pathEntries(random, placer, { prefix: 'Trail', spacing: 30000, stepLength: 6000, lengths: trailLengths }),
  };
}

function meta() {
  return {
    version: 4,
    calibration_status: 'calibrated-from-vulnona',
    map_version: MAP_VERSION,
    source: 'Generated placeholder: every entry of this file was made up by tools/mapgen from a fixed seed '
      + 'and is not taken from VulnonaMAP or from the game (only the sanctuary "Delta side" stands where the '
      + 'real pack has it). Coordinates are game centimetres (simple units x 1000), as in the real pack. '
      + 'Nothing was fetched: fetched_utc is the date the generator\'s data was fixed.',
    source_urls: [],
    fetched_utc: '2026-12-17T00:00:00Z',
    taxonomy_changelog: [
      'v4 (2026-08-25): split the aggregates into landmarks_surface, landmarks_underwater, mountains, '
        + 'drinking_water_river_pond, drinking_water_waterfall, caves_surface, caves_underwater, cave_exits_up '
        + 'and cave_exits_down; landmarks, water and caves stay as deprecated aggregates; added wallows.',
      'v3 (2026-07-14): one category per food species (food_*) with the group keys of food_group_keys; '
        + 'food entries carry a species text and optional radii.',
      'v2 (2026-06-19): added air_currents (angle_deg), updrafts (note with the daily time window), '
        + 'salt licks from data_4 (updated), tp_points, hoists and ditches.',
    ],
    deprecated_keys: ['landmarks', 'water', 'caves'],
    food_group_keys: [...FOOD_GROUP_KEYS],
  };
}

/** Answers the whole layers file as an object whose keys are in file order. */
export function buildLayers(seed, terrain) {
  const random = createRandom(seed);
  const placer = createPlacer(random, terrain);
  const placeLabel = createLabelPlacer(placer.isLand);
  const cave = caves(random, placer);
  const route = routes(random, placer);
  const filled = {
    sanctuaries: sanctuaries(random, placer),
    migrations: migrations(random, placer),
    patrol_zones: patrolZones(random, placer),
    areas: labelEntries(placeLabel, { prefix: 'Area', count: 24, looks: LABEL_LOOKS.place }),
    landmarks_surface: labelEntries(placeLabel, { prefix: 'Mark', count: 47, looks: LABEL_LOOKS.landmark }),
    mountains: labelEntries(placeLabel, { prefix: 'Peak', count: 1, looks: LABEL_LOOKS.landmark }),
    salt_licks: saltLicks(random, placer),
    drinking_water_river_pond: pointEntries(placer, { prefix: 'Pond', count: 25, spacing: 35000 }),
    drinking_water_waterfall: pointEntries(placer, { prefix: 'Waterfall', count: 2, group: 'Pond', spacing: 35000 }),
    caves_surface: cave.surface,
    caves_underwater: cave.underwater,
    cave_exits_up: cave.up,
    cave_exits_down: cave.down,
    air_currents: airCurrents(random, placer),
    updrafts: updrafts(random, placer),
    roads: route.roads,
    trails: route.trails,
  };
  const layers = { _meta: meta() };
  for (const key of CATEGORY_KEYS) {
    const parts = AGGREGATES[key];
    const entries = parts ? parts.flatMap((part) => filled[part] ?? []) : (filled[key] ?? []);
    layers[key] = structuredClone(entries);
  }
  return layers;
}
