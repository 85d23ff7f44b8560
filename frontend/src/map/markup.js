// Markup of the dashboard's Map panel and of the minimap window. No DOM here.

export function mapPanelMarkup() {
  return `
      <div class="map-toolbar">
        <div>
          <h1>Gateway</h1>
          <p>Your private live position</p>
        </div>
        <div class="toolbar-actions">
          <button id="zoom-out" type="button" aria-label="Zoom out">\u2212</button>
          <button id="zoom-in" type="button" aria-label="Zoom in">+</button>
          <button id="recenter" type="button">Recenter</button>
        </div>
      </div>
      <div id="map-layer-controls" class="map-layer-controls" aria-label="Map layers"></div>
      <div class="full-map-frame">
        <div id="map" class="map full-map"></div>
        <div class="map-readout">
          <span><i class="connection-dot"></i><span id="map-status">Connect Steam to begin</span></span>
          <span id="heading-readout">Heading \u2014</span>
        </div>
      </div>`;
}

export function minimapMarkup() {
  return `<main class="minimap-shell" aria-label="Tarnwick Gateway minimap">
  <div id="map" class="map minimap-map"></div>
  <div class="minimap-vignette" aria-hidden="true"></div>
  <div class="minimap-heading"><span class="connection-dot"></span><span id="mini-status">CONNECT</span></div>
  <div class="minimap-version">Gateway 0.21.772</div>
  <div class="wheel-hint">Mouse wheel to zoom</div>
</main>`;
}

// The readouts' texts before any state answer, and again whenever no account is linked.
export const UNLINKED_READOUTS = Object.freeze({
  'map-status': 'Connect Steam to begin',
  'mini-status': 'CONNECT',
  'heading-readout': 'Heading \u2014',
});
