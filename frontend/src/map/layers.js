// The nine switchable map layers: what each draws from the layers file, the
// shape chosen for every entry, and the user's stored choice of layers with
// the corner map's overlays flag, shared between the windows.
import { gameToMapPoint, zoneCircleRadius } from './pack.js';

export const LAYER_VISIBILITY_KEY = 'tarnwick-map-layers-v2';
export const MINIMAP_OVERLAYS_KEY = 'tarnwick-minimap-overlays-enabled-v1';
export const MAP_SETTINGS_CHANNEL = 'tarnwick-map-settings-v1';

const layer = (id, label, color, defaultVisible, categories, mode, labelClass) =>
  Object.freeze({ id, label, color, defaultVisible, categories: Object.freeze(categories), mode, labelClass });

/** The layers in the order of building, of the controls and of application. */
export const layerDefinitions = Object.freeze([
  layer('places', 'Place names', '#f0eadb', true, ['areas'], 'labels'),
  layer('landmarks', 'Landmarks', '#d6c590', true, ['landmarks_surface', 'mountains'], 'labels', 'landmark'),
  layer('sanctuaries', 'Sanctuaries', '#76d39b', false, ['sanctuaries'], 'zones'),
  layer('patrols', 'Patrol zones', '#e9b85f', false, ['patrol_zones'], 'zones'),
  layer('migrations', 'Migration zones', '#d780df', false, ['migrations'], 'zones'),
  layer('water', 'Water', '#65b8ef', false, ['drinking_water_river_pond', 'drinking_water_waterfall'], 'points'),
  layer('caves', 'Caves', '#c0a17a', false,
    ['caves_surface', 'caves_underwater', 'cave_exits_up', 'cave_exits_down'], 'points'),
  layer('salt', 'Salt licks', '#f0d9b6', false, ['salt_licks'], 'points'),
  layer('routes', 'Roads & trails', '#c7b48b', false, ['roads', 'trails'], 'lines'),
]);

/** What a map view tells about one layer: id, label, colour and default visibility. */
export function layerSummary({ id, label, color, defaultVisible }) {
  return { id, label, color, defaultVisible };
}

const isFiniteNumber = (value) => typeof value === 'number' && Number.isFinite(value);
const isPlainObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

/** The entries a layer draws: its categories' arrays in order, without entries lacking a finite x and y. */
export function layerEntries(layersFile, definition) {
  return definition.categories
    .flatMap((category) => (Array.isArray(layersFile[category]) ? layersFile[category] : []))
    .filter((entry) => isPlainObject(entry) && isFiniteNumber(entry.x) && isFiniteNumber(entry.y));
}

// A malformed point would make the map library throw and take the whole map
// view down with it, so only pairs of finite numbers are converted.
function shapePoints(manifest, entry) {
  if (!Array.isArray(entry.polyline)) return [];
  return entry.polyline
    .filter((point) => Array.isArray(point) && isFiniteNumber(point[0]) && isFiniteNumber(point[1]))
    .map(([x, y]) => gameToMapPoint(manifest, x, y));
}

const ZONE_STROKE = { weight: 1.5, opacity: 0.9 };

function tooltip(definition, permanent) {
  return {
    className: `map-feature-label layer-${definition.id}`,
    direction: 'center',
    opacity: 0.95,
    permanent,
  };
}

/**
 * The feature drawn for one entry of a layer, as a plain description that
 * the map view turns into a map-library object:
 *   { shape: 'label', point, name, className }
 *   { shape: 'polygon' | 'polyline', points, name, style, tooltip }
 *   { shape: 'circle' | 'circleMarker', point, radius, name, style, tooltip }
 * Points are map points; a circle's radius is in map units, a circle
 * marker's in screen pixels; style keys are the map library's path options.
 * Answers null for an entry without a finite x and y. The shape follows the
 * layer's mode and the geometry present, never the entry's `kind`.
 */
export function layerFeature(manifest, definition, entry) {
  if (!isPlainObject(entry) || !isFiniteNumber(entry.x) || !isFiniteNumber(entry.y)) return null;
  const point = gameToMapPoint(manifest, entry.x, entry.y);
  const { name } = entry;
  if (definition.mode === 'labels') {
    const className = definition.labelClass ? `map-place-label ${definition.labelClass}` : 'map-place-label';
    return { shape: 'label', point, name, className };
  }
  const points = shapePoints(manifest, entry);
  const color = definition.color;
  if (definition.mode === 'zones' && points.length >= 3) {
    return {
      shape: 'polygon', points, name,
      style: { color, ...ZONE_STROKE, fillColor: color, fillOpacity: 0.12 },
      tooltip: tooltip(definition, true),
    };
  }
  if (definition.mode === 'zones' && isPlainObject(entry.radii)) {
    return {
      shape: 'circle', point, radius: zoneCircleRadius(manifest, entry), name,
      style: { color, ...ZONE_STROKE, fillColor: color, fillOpacity: 0.14 },
      tooltip: tooltip(definition, true),
    };
  }
  if (definition.mode === 'lines' && points.length >= 2) {
    return {
      shape: 'polyline', points, name,
      style: { color, weight: 1.35, opacity: 0.72 },
      tooltip: tooltip(definition, false),
    };
  }
  return {
    shape: 'circleMarker', point, radius: 3.5, name,
    style: { color: '#090b0a', weight: 1, fillColor: color, fillOpacity: 0.95 },
    tooltip: tooltip(definition, true),
  };
}

/** Every feature of one layer, in drawing order. */
export function layerFeatures(manifest, layersFile, definition) {
  return layerEntries(layersFile, definition).map((entry) => layerFeature(manifest, definition, entry));
}

/** The stored layer visibility map; missing, unreadable or non-object text gives an empty map. */
export function readStoredLayerMap(storage = globalThis.localStorage) {
  let parsed;
  try {
    parsed = JSON.parse(storage.getItem(LAYER_VISIBILITY_KEY));
  } catch {
    return {};
  }
  return isPlainObject(parsed) ? parsed : {};
}

/**
 * Effective visibility of every layer: the map's value, or the layer's
 * default where it holds none (absent, null, or anything but a boolean).
 */
export function effectiveLayerVisibility(definitions, layerMap) {
  const map = isPlainObject(layerMap) ? layerMap : {};
  return Object.fromEntries(definitions.map(({ id, defaultVisible }) => (
    [id, typeof map[id] === 'boolean' ? map[id] : defaultVisible]
  )));
}

/** The stored layer choice, completed for every layer of the view. */
export function storedLayerVisibility(view, storage = globalThis.localStorage) {
  return effectiveLayerVisibility(view.layerDefinitions, readStoredLayerMap(storage));
}

/** Whether the corner map shows layers: on unless stored as exactly "false". */
export function minimapOverlaysEnabled(storage = globalThis.localStorage) {
  return storage.getItem(MINIMAP_OVERLAYS_KEY) !== 'false';
}

/** Shows on the minimap exactly the layers visible in `layerMap`, and none while overlays are off. */
export function applyMinimapLayers(
  view,
  layerMap = storedLayerVisibility(view),
  overlaysOn = minimapOverlaysEnabled(),
) {
  const visibility = effectiveLayerVisibility(view.layerDefinitions, layerMap);
  for (const { id } of view.layerDefinitions) view.setLayerVisible(id, overlaysOn && visibility[id]);
}

/**
 * The dashboard's answer to a layer control's change: shows or hides the
 * layer, stores the grown map and tells the minimap. Storage is written
 * before the message goes out, so the minimap reads the current value.
 */
export function recordLayerChoice(view, layerMap, id, visible, { storage = globalThis.localStorage, channel }) {
  view.setLayerVisible(id, visible);
  layerMap[id] = visible;
  storage.setItem(LAYER_VISIBILITY_KEY, JSON.stringify(layerMap));
  channel.postMessage({ type: 'layers', layers: layerMap });
}

/** The dashboard's answer to the overlays checkbox: store the flag, then tell the minimap. */
export function recordMinimapOverlays(enabled, { storage = globalThis.localStorage, channel }) {
  storage.setItem(MINIMAP_OVERLAYS_KEY, enabled ? 'true' : 'false');
  channel.postMessage({ type: 'minimap-overlays', enabled });
}

/**
 * The minimap's layers: the stored choice at once, then every change the
 * dashboard sends on the map settings channel. Answers a function that
 * stops following the channel.
 */
export function syncMinimapLayers(
  view,
  { storage = globalThis.localStorage, channel = new BroadcastChannel(MAP_SETTINGS_CHANNEL) } = {},
) {
  const stored = () => readStoredLayerMap(storage);
  applyMinimapLayers(view, stored(), minimapOverlaysEnabled(storage));
  const onMessage = ({ data }) => {
    if (!isPlainObject(data)) return;
    if (data.type === 'layers') {
      const layerMap = isPlainObject(data.layers) ? data.layers : stored();
      applyMinimapLayers(view, layerMap, minimapOverlaysEnabled(storage));
    } else if (data.type === 'minimap-overlays') {
      applyMinimapLayers(view, stored(), Boolean(data.enabled));
    }
  };
  channel.addEventListener('message', onMessage);
  return () => channel.removeEventListener('message', onMessage);
}
