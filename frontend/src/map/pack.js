// The embedded map pack: loading its manifest and layers file from the
// page's own origin, and turning game and server positions into map points.
// A map point is [lat, lng] in basemap pixels, lat counted up from the
// image's bottom edge, lng from its left edge.

export const MAP_PACK_PATH = '/map-packs/gateway-v0.21.772/';
export const MAP_MANIFEST_PATH = `${MAP_PACK_PATH}manifest.json`;
export const MAP_LAYERS_PATH = `${MAP_PACK_PATH}layers.json`;

/** Game centimetres per simple unit; fixed, whatever the manifest carries. */
const CENTIMETRES_PER_SIMPLE_UNIT = 1000;
/** Radius, in simple units, of a zone whose radii give none. */
const FALLBACK_ZONE_RADIUS = 8;

const isFiniteNumber = (value) => typeof value === 'number' && Number.isFinite(value);

async function fetchPackJson(path, failureText, fetchFile) {
  const response = await fetchFile(path);
  if (!response.ok) throw new Error(`${failureText} (${response.status})`);
  return response.json();
}

// Transforms on a manifest without a usable size or bounds would only give
// NaN points, which the map library rejects far from the cause.
function checkManifest(manifest) {
  const problems = [];
  if (manifest === null || typeof manifest !== 'object' || Array.isArray(manifest)) {
    throw new Error('Map manifest is not a JSON object');
  }
  for (const key of ['width', 'height']) {
    if (!isFiniteNumber(manifest[key]) || manifest[key] <= 0) problems.push(`${key} must be a positive number`);
  }
  if (typeof manifest.image !== 'string' || manifest.image === '') problems.push('image must name the basemap file');
  const bounds = manifest.calibration?.simpleCodeBounds;
  const axes = [['minX', 'maxX'], ['minY', 'maxY']];
  if (!bounds || !axes.flat().every((key) => isFiniteNumber(bounds[key]))) {
    problems.push('calibration.simpleCodeBounds must hold the numbers minX, maxX, minY and maxY');
  } else {
    for (const [min, max] of axes) if (!(bounds[max] > bounds[min])) problems.push(`${max} must be above ${min}`);
  }
  if (problems.length > 0) throw new Error(`Map manifest is malformed: ${problems.join('; ')}`);
  return manifest;
}

/** The pack's manifest, read once per map view; `fetchFile` is the page's fetch. */
export async function loadMapManifest(fetchFile = globalThis.fetch) {
  return checkManifest(await fetchPackJson(MAP_MANIFEST_PATH, 'Map manifest unavailable', fetchFile));
}

/** The pack's parsed layers file, read once per map view. */
export async function loadMapLayersFile(fetchFile = globalThis.fetch) {
  const layers = await fetchPackJson(MAP_LAYERS_PATH, 'Map layers unavailable', fetchFile);
  if (layers === null || typeof layers !== 'object' || Array.isArray(layers)) {
    throw new Error('Map layers file is not a JSON object');
  }
  return layers;
}

/**
 * Request paths of the basemap's tiles, as a template of the tile zoom and
 * column and row: the build cuts the pack's basemap into 256-pixel tiles
 * counted from its top left corner, for zooms 0 (one tile pixel per basemap
 * pixel) down to BASEMAP_TILE_MIN_ZOOM, and embeds them beside the pack.
 */
export const BASEMAP_TILES_PATH = `${MAP_PACK_PATH}tiles/{z}/{x}/{y}.webp`;
export const BASEMAP_TILE_SIZE = 256;
export const BASEMAP_TILE_MIN_ZOOM = -6;
export const BASEMAP_TILE_MAX_ZOOM = 0;

/** A game position in centimetres to a map point. Outside the bounds gives points outside the image. */
export function gameToMapPoint(manifest, x, y) {
  const b = manifest.calibration.simpleCodeBounds;
  const down = (x / CENTIMETRES_PER_SIMPLE_UNIT - b.minX) / (b.maxX - b.minX);
  const across = (y / CENTIMETRES_PER_SIMPLE_UNIT - b.minY) / (b.maxY - b.minY);
  return [manifest.height * (1 - down), manifest.width * across];
}

/** A server position, fractions of the map (x across, y down), to a map point. */
export function fractionToMapPoint(manifest, position) {
  return [manifest.height * (1 - position.y), manifest.width * position.x];
}

// A radius that is missing, null, zero (or otherwise not a positive number)
// counts as absent.
function firstRadius(...values) {
  return values.find((value) => isFiniteNumber(value) && value > 0) ?? FALLBACK_ZONE_RADIUS;
}

/** Radius in map units of the circle drawn for an entry with `radii`; the rotation is not used. */
export function zoneCircleRadius(manifest, entry) {
  const b = manifest.calibration.simpleCodeBounds;
  const r = entry.radii ?? {};
  const across = (firstRadius(r.ry, r.rx) * manifest.width) / (b.maxY - b.minY);
  const down = (firstRadius(r.rx, r.ry) * manifest.height) / (b.maxX - b.minX);
  return (across + down) / 2;
}
