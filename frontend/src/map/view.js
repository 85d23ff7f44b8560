// The interactive map of a window: the basemap, the nine layers, the player's
// arrow and the friends who share their position. The dashboard's map moves
// only when the user moves it; the minimap's follows the player.
import L from 'leaflet';
import 'leaflet/dist/leaflet.css';
import './map.css';
import { escapeHtml } from '../text.js';
import {
  BASEMAP_TILES_PATH, BASEMAP_TILE_MAX_ZOOM, BASEMAP_TILE_MIN_ZOOM, BASEMAP_TILE_SIZE, fractionToMapPoint,
  loadMapLayersFile, loadMapManifest,
} from './pack.js';
import { layerDefinitions, layerFeatures, layerSummary } from './layers.js';
import { stepPans } from './stepped-pan.js';
import { createTurner } from './stepped-turn.js';

const MIN_ZOOM_AT_CREATION = -6;
const MAX_ZOOM = 1;
const BOUNDS_MARGIN = 0.12;
const MINIMAP_ZOOM_ABOVE_FITTED = 2.75;
const RECENTER_ZOOM_ABOVE_FITTED = 2;
const BUTTON_ZOOM_STEP = 0.5;
const FOLLOW_PAN = { animate: true, duration: 0.24, easeLinearity: 0.5 };
// The minimap pans every 500 ms while the player moves, in a step every
// 60 ms (four per pan) instead of one per frame. Each step repaints the
// whole circle in software, about a point of a core for each step a second;
// at 60 ms the arrow's turn (0.12 s) ends on a pan step too.
const MINIMAP_PAN_STEPS_PER_SECOND = 1000 / 60;
const IMAGERY_CREDIT = 'The Isle imagery \u00a9 game developers';
const FRIEND_PULSE_EVERY_MS = 5000;
// The friends' ring needs no 60 frames a second; each frame repaints the map
// around it in software, so the engine is asked for 20 where it can be told
// (the companion's shell allows it; other engines run it at their own rate).
const MARKER_ANIMATION_FRAME_RATE = 20;
// The arrow turns over 0.12 s, linearly, in steps at the minimap's pan rate,
// so that in the minimap a turn's steps fall on the pan's.
// The player's arrow and the friends' markers stand in a pane of their own
// above the markers' and the tooltips' panes, which hold every label of the
// layers: a user must always see where he is and where his friends are.
const PEOPLE_PANE = 'people';
const PEOPLE_PANE_STACKING = 660;
const ARROW_TURN = { durationMs: 120, stepsPerSecond: MINIMAP_PAN_STEPS_PER_SECOND };

function fewerFrames(element) {
  for (const animation of element.getAnimations?.() ?? []) {
    if ('frameRate' in animation) animation.frameRate = MARKER_ANIMATION_FRAME_RATE;
  }
}

/**
 * The library's simple coordinate system (map units are basemap pixels at
 * zoom 0, lat up, lng right) with its pixel origin moved to the basemap's top
 * edge, so the tile grid starts at the image's top left corner, as the tiles
 * were cut.
 */
export function basemapCrs(manifest) {
  return L.extend({}, L.CRS.Simple, { transformation: new L.Transformation(1, 0, -1, manifest.height) });
}

/** Leaflet options of the dashboard's map (minimap false) or the minimap's. */
export function mapOptions(minimap, maxBounds, crs = L.CRS.Simple) {
  return {
    crs,
    attributionControl: !minimap,
    zoomControl: !minimap,
    scrollWheelZoom: true,
    wheelDebounceTime: 18,
    wheelPxPerZoomLevel: 82,
    zoomSnap: 0.25,
    zoomDelta: 0.5,
    minZoom: MIN_ZOOM_AT_CREATION,
    maxZoom: MAX_ZOOM,
    maxBounds,
    maxBoundsViscosity: 0.88,
    keyboard: !minimap,
    doubleClickZoom: !minimap,
    boxZoom: !minimap,
  };
}

/** Binds an entry's name as a tooltip: always shown, or only under the pointer. */
export function bindFeatureLabel(feature, name, permanent, layerId) {
  return feature.bindTooltip(escapeHtml(name), {
    className: `map-feature-label layer-${layerId}`,
    direction: 'center',
    opacity: 0.95,
    permanent,
  });
}

function labelMarker({ point, name, className }) {
  return L.marker(point, {
    interactive: false,
    keyboard: false,
    icon: L.divIcon({
      className: 'map-text-marker',
      iconSize: [1, 1],
      iconAnchor: [0, 0],
      html: `<span class="${escapeHtml(className)}">${escapeHtml(name)}</span>`,
    }),
  });
}

function shapeOf(feature) {
  switch (feature.shape) {
    case 'polygon': return L.polygon(feature.points, feature.style);
    case 'polyline': return L.polyline(feature.points, feature.style);
    case 'circle': return L.circle(feature.point, { ...feature.style, radius: feature.radius });
    default: return L.circleMarker(feature.point, { ...feature.style, radius: feature.radius });
  }
}

/** One layer's features as a Leaflet layer group, not yet on any map. */
export function buildLayerGroup(manifest, layersFile, definition) {
  const group = L.layerGroup();
  for (const feature of layerFeatures(manifest, layersFile, definition)) {
    if (feature.shape === 'label') {
      group.addLayer(labelMarker(feature));
      continue;
    }
    const shape = shapeOf(feature);
    bindFeatureLabel(shape, feature.name, feature.tooltip.permanent, definition.id);
    group.addLayer(shape);
  }
  return group;
}

/** The layer table: one group per definition, keyed by id, in definition order. */
export async function loadMapLayers(manifest) {
  const layersFile = await loadMapLayersFile();
  return new Map(layerDefinitions.map((definition) => (
    [definition.id, buildLayerGroup(manifest, layersFile, definition)]
  )));
}

/** The player's arrow, turned to the heading in degrees (clockwise from up). */
export function playerMarkerIcon(heading) {
  return L.divIcon({
    className: 'player-marker-wrap',
    iconSize: [14, 19],
    iconAnchor: [7, 11],
    html: `<div class="player-arrow" style="transform:rotate(${escapeHtml(heading)}deg)">`
      + '<svg viewBox="0 0 14 19" aria-hidden="true">'
      + '<path class="arrow-body" d="M7 1 L12.6 15.8 L7 13.2 L1.4 15.8 Z"/>'
      + '<circle class="arrow-core" cx="7" cy="10.7" r="1.45"/>'
      + '</svg></div>',
  });
}

function friendMarkerIcon() {
  return L.divIcon({
    className: 'friend-marker-wrap',
    iconSize: [20, 20],
    iconAnchor: [10, 10],
    html: '<span class="friend-marker-pulse"></span><span class="friend-marker-dot"></span>',
  });
}

const isFiniteNumber = (value) => typeof value === 'number' && Number.isFinite(value);

// A friend is drawn only while visible and with a usable position; a friend
// whose position is not a pair of finite numbers is left out alone.
function shownFriendPoint(manifest, friend) {
  if (friend?.status !== 'visible' || !friend.marker) return null;
  const { x, y } = friend.marker;
  if (!isFiniteNumber(x) || !isFiniteNumber(y)) return null;
  return fractionToMapPoint(manifest, { x, y });
}

const hasSize = (element) => element.clientWidth > 0 && element.clientHeight > 0;
const samePoint = (a, b) => a !== null && a[0] === b[0] && a[1] === b[1];

// The basemap as tiles: only those of the area shown are fetched and
// decoded, at the level nearest the zoom, where one image of the whole
// basemap would hold hundreds of megabytes decoded in the web engine.
function basemapTiles(manifest, bounds) {
  return L.tileLayer(BASEMAP_TILES_PATH, {
    bounds,
    tileSize: BASEMAP_TILE_SIZE,
    minZoom: MIN_ZOOM_AT_CREATION,
    maxZoom: MAX_ZOOM,
    minNativeZoom: BASEMAP_TILE_MIN_ZOOM,
    maxNativeZoom: BASEMAP_TILE_MAX_ZOOM,
    noWrap: true,
    className: 'gateway-basemap',
    attribution: `${escapeHtml(manifest.attribution)} \u00b7 ${IMAGERY_CREDIT}`,
  });
}

/**
 * Creates the map view in the element `elementId`; fails when the map pack
 * cannot be read. The view is usable at once, also while its element has no
 * size (a panel not shown, a window still hidden): the live position runs
 * from the start. The view is fitted to the whole basemap once its caller
 * calls `fitWhenSized`, at the first moment the element has a size.
 */
export async function createMapView(elementId, { minimap = false } = {}) {
  const manifest = await loadMapManifest();
  const layers = await loadMapLayers(manifest);
  const element = document.getElementById(elementId);

  const bounds = L.latLngBounds([0, 0], [manifest.height, manifest.width]);
  const map = L.map(element, mapOptions(minimap, bounds.pad(BOUNDS_MARGIN), basemapCrs(manifest)));
  if (minimap) stepPans(map, MINIMAP_PAN_STEPS_PER_SECOND);
  map.createPane(PEOPLE_PANE).style.zIndex = String(PEOPLE_PANE_STACKING);
  basemapTiles(manifest, bounds).addTo(map);
  // A provisional view until the first fit: markers need one to be placed.
  map.setView(bounds.getCenter(), MIN_ZOOM_AT_CREATION, { animate: false });

  let fitArmed = false;
  let fitted = false;
  let lastPosition = null;
  let lastPoint = null;
  let playerMarker = null;
  let arrowTurner = null;
  let needsCentring = true;
  let pointerInside = false;
  const friendMarkers = new Map();
  let pulseTimer = null;

  function pulseFriends() {
    for (const marker of friendMarkers.values()) {
      const pulse = marker.getElement()?.querySelector('.friend-marker-pulse');
      if (!pulse) continue;
      pulse.classList.add('pulsing');
      fewerFrames(pulse);
    }
  }

  // One timer rings every friend's marker while there are any.
  function keepPulsing() {
    if (friendMarkers.size > 0 && pulseTimer === null) pulseTimer = setInterval(pulseFriends, FRIEND_PULSE_EVERY_MS);
    if (friendMarkers.size === 0 && pulseTimer !== null) {
      clearInterval(pulseTimer);
      pulseTimer = null;
    }
  }

  if (minimap) {
    element.addEventListener('mouseenter', () => {
      pointerInside = true;
      map.stop();
    });
    element.addEventListener('mouseleave', () => {
      pointerInside = false;
      if (lastPoint) map.panTo(lastPoint, FOLLOW_PAN);
    });
  }

  // The fitted zoom: the largest in steps of 0.25 at which the whole basemap
  // fits the element.
  function fittedZoom() {
    // The library clamps the answer to the current minimum, which may be above it now.
    map.options.minZoom = MIN_ZOOM_AT_CREATION;
    return map.getBoundsZoom(bounds, false);
  }

  function centreOnPlayer() {
    map.setView(lastPoint, Math.min(map.getMinZoom() + MINIMAP_ZOOM_ABOVE_FITTED, map.getMaxZoom()), { animate: false });
    needsCentring = false;
  }

  // First size: fit the whole basemap and make that zoom the minimum. Later
  // sizes of the dashboard's map move only the minimum; the view itself
  // moves only when it is now below it (the user moves the dashboard's map,
  // nothing else does). The minimap keeps the minimum of its first fit.
  function sizeChanged() {
    if (!hasSize(element)) return;
    map.invalidateSize({ animate: false });
    if (!fitArmed) return;
    if (!fitted) {
      fitted = true;
      map.fitBounds(bounds, { animate: false });
      map.setMinZoom(map.getZoom());
      if (minimap && lastPoint && needsCentring) centreOnPlayer();
      return;
    }
    if (!minimap) map.setMinZoom(fittedZoom());
  }
  new ResizeObserver(sizeChanged).observe(element);

  function updatePlayer(position) {
    const point = fractionToMapPoint(manifest, position);
    const moved = !samePoint(lastPoint, point);
    const turned = lastPosition?.heading !== position.heading;
    lastPosition = position;
    lastPoint = point;
    if (!playerMarker) {
      playerMarker = L.marker(point, {
        icon: playerMarkerIcon(position.heading),
        interactive: false,
        keyboard: false,
        zIndexOffset: 1000,
        pane: PEOPLE_PANE,
      }).addTo(map);
      const arrow = playerMarker.getElement()?.querySelector('.player-arrow');
      arrowTurner = arrow ? createTurner(arrow, { ...ARROW_TURN, initial: position.heading }) : null;
    } else {
      // Same place and heading: nothing is written, so nothing is repainted.
      if (moved) playerMarker.setLatLng(point);
      if (turned) arrowTurner?.turnTo(position.heading);
    }
    if (!minimap) {
      needsCentring = false;
    } else if (needsCentring) {
      // Centred at the fitted zoom + 2.75 once there is a fitted zoom; until
      // the window has a size the arrow waits for the first fit.
      if (fitted) centreOnPlayer();
    } else if (moved && !pointerInside) {
      map.panTo(point, FOLLOW_PAN);
    }
  }

  function clearPlayer() {
    arrowTurner?.stop();
    arrowTurner = null;
    playerMarker?.remove();
    playerMarker = null;
    lastPosition = null;
    lastPoint = null;
    needsCentring = true;
  }

  function updateFriends(friends) {
    const shown = new Set();
    for (const friend of Array.isArray(friends) ? friends : []) {
      const point = shownFriendPoint(manifest, friend);
      if (!point) continue;
      shown.add(friend.ref);
      const name = escapeHtml(friend.name);
      const marker = friendMarkers.get(friend.ref);
      if (marker) {
        const shownAt = marker.getLatLng();
        if (shownAt.lat !== point[0] || shownAt.lng !== point[1]) marker.setLatLng(point);
        if (marker.getTooltip()?.getContent() !== name) marker.setTooltipContent(name);
        continue;
      }
      const created = L.marker(point, { icon: friendMarkerIcon(), keyboard: false, zIndexOffset: 800, pane: PEOPLE_PANE })
        .bindTooltip(name, { className: 'friend-marker-name', direction: 'top', offset: [0, -7] })
        .addTo(map);
      const pulse = created.getElement()?.querySelector('.friend-marker-pulse');
      pulse?.addEventListener('animationend', () => pulse.classList.remove('pulsing'));
      friendMarkers.set(friend.ref, created);
    }
    for (const [ref, marker] of friendMarkers) {
      if (shown.has(ref)) continue;
      marker.remove();
      friendMarkers.delete(ref);
    }
    keepPulsing();
  }

  function setLayerVisible(id, visible) {
    const group = layers.get(id);
    if (!group) return;
    if (visible && !map.hasLayer(group)) group.addTo(map);
    else if (!visible && map.hasLayer(group)) group.remove();
  }

  return {
    map,
    updatePlayer,
    clearPlayer,
    updateFriends,
    zoomIn: () => map.zoomIn(BUTTON_ZOOM_STEP),
    zoomOut: () => map.zoomOut(BUTTON_ZOOM_STEP),
    recenter() {
      if (!lastPoint) return;
      map.setView(lastPoint, Math.max(map.getZoom(), map.getMinZoom() + RECENTER_ZOOM_ABOVE_FITTED), { animate: true });
    },
    layerDefinitions: layerDefinitions.map(layerSummary),
    setLayerVisible,
    // Fits the view at the first moment the element has a size: at once
    // when it has one now. Called once the page around the map is complete
    // (the dashboard's layer controls take room above it).
    fitWhenSized() {
      fitArmed = true;
      sizeChanged();
    },
    get lastPosition() { return lastPosition; },
  };
}
