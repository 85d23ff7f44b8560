// How the dashboard and the minimap start their map views.
import { getFriends, getState, isConnected } from '../api.js';
import { openChannels } from '../channels.js';
import { paintConnection } from '../connection.js';
import { setTextById } from '../dom.js';
import { renderFriends } from '../friends.js';
import { renderLayerControls } from './controls.js';
import { syncMinimapLayers } from './layers.js';
import { createPositionLoop } from './position-loop.js';
import { createMapView } from './view.js';

function startPositionLoop(view, minimap) {
  createPositionLoop(view, {
    minimap, isConnected, getState, getFriends, paintConnection, renderFriends, setText: setTextById,
  }).start();
}

/** The dashboard's map: view, live position, zoom and recenter buttons, then the layer controls. */
export async function startDashboardMap() {
  const view = await createMapView('map');
  startPositionLoop(view, false);
  document.getElementById('zoom-in')?.addEventListener('click', () => view.zoomIn());
  document.getElementById('zoom-out')?.addEventListener('click', () => view.zoomOut());
  document.getElementById('recenter')?.addEventListener('click', () => view.recenter());
  renderLayerControls(view);
  view.fitWhenSized();
  return view;
}

/** The minimap's map: view, live position, then the layers the dashboard chose. */
export async function startMinimapMap() {
  const view = await createMapView('map', { minimap: true });
  startPositionLoop(view, true);
  syncMinimapLayers(view, { channel: openChannels().mapSettings });
  view.fitWhenSized();
  return view;
}
