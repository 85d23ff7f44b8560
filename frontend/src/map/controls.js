// The dashboard's layer controls and the Settings panel's corner-map
// overlays checkbox. Both write the shared choice to web storage first and
// then tell the minimap on the map settings channel.
import { openChannels } from '../channels.js';
import { escapeHtml } from '../text.js';
import {
  effectiveLayerVisibility, minimapOverlaysEnabled, readStoredLayerMap, recordLayerChoice, recordMinimapOverlays,
} from './layers.js';

function layerToggleMarkup({ id, label, color }, visible) {
  return `<label class="map-layer-toggle">`
    + `<input type="checkbox" data-map-layer="${escapeHtml(id)}"${visible ? ' checked' : ''}>`
    + `<span class="layer-swatch" style="--layer-color:${escapeHtml(color)}"></span>`
    + `${escapeHtml(label)}</label>`;
}

/** Puts the stored layers on the dashboard's map and builds one control per layer. */
export function renderLayerControls(view, { storage = globalThis.localStorage } = {}) {
  const element = document.getElementById('map-layer-controls');
  if (!element) return;
  const layerMap = readStoredLayerMap(storage);
  const visibility = effectiveLayerVisibility(view.layerDefinitions, layerMap);
  for (const { id } of view.layerDefinitions) view.setLayerVisible(id, visibility[id]);
  element.innerHTML = view.layerDefinitions.map((definition) => layerToggleMarkup(definition, visibility[definition.id])).join('');
  const channel = openChannels().mapSettings;
  for (const box of element.querySelectorAll('input[data-map-layer]')) {
    box.addEventListener('change', () => {
      recordLayerChoice(view, layerMap, box.dataset.mapLayer, box.checked, { storage, channel });
    });
  }
}

/** Shows the stored overlays flag in the Settings panel and records its changes. */
export function wireMinimapOverlaysToggle({ storage = globalThis.localStorage } = {}) {
  const box = document.getElementById('minimap-overlays');
  if (!box) return;
  box.checked = minimapOverlaysEnabled(storage);
  box.addEventListener('change', () => {
    recordMinimapOverlays(box.checked, { storage, channel: openChannels().mapSettings });
  });
}
