// The frame every window runs first: picks the view by the window's label,
// puts its markup into #app and starts its parts in a fixed order.
import { isConnected, moveTokenToProtectedStore } from './api.js';
import { openChannels } from './channels.js';
import { initCommandsPanel } from './commands.js';
import { onConnection, paintConnection, showConnectionProblem, wireConnectButton } from './connection.js';
import { byId } from './dom.js';
import { initFriendsPanel, loadFriends } from './friends.js';
import { wireMinimapOverlaysToggle } from './map/controls.js';
import { startDashboardMap, startMinimapMap } from './map/start.js';
import { initPrimeViews, refreshPrime } from './prime.js';
import { invoke, onCloseRequested, openUrl, registerShortcut, windowLabel } from './shell.js';
import { loadStorage, setStorageStatus } from './storage.js';
import { fullErrorText } from './text.js';
import { VIEW_CLASSES, fatalScreenMarkup, viewForLabel, viewMarkup } from './views.js';
import { connectVoiceIfAutomatic, initVoicePanel, stopVoice } from './voice.js';

const RAISE_SHORTCUT = 'Alt+M';

const RELOAD_ON_SELECT = {
  storage: loadStorage,
  friends: loadFriends,
  prime: refreshPrime,
};

function setViewClass(view) {
  for (const element of [document.documentElement, document.body]) {
    element.classList.remove(...Object.values(VIEW_CLASSES));
    element.classList.add(VIEW_CLASSES[view]);
  }
}

export function wireNavigation() {
  const items = [...document.querySelectorAll('.sidebar .nav-item')];
  for (const item of items) {
    item.addEventListener('click', () => {
      const panelId = item.dataset.panel;
      for (const other of items) other.classList.toggle('active', other === item);
      for (const panel of document.querySelectorAll('.content > .panel')) {
        panel.classList.toggle('active', panel.id === `panel-${panelId}`);
      }
      RELOAD_ON_SELECT[panelId]?.();
    });
  }
}

async function registerRaiseShortcut() {
  try {
    await registerShortcut(RAISE_SHORTCUT, (event) => {
      if (event.state === 'Pressed') invoke('raise_dashboard').catch(() => {});
    });
  } catch (error) {
    console.warn('Companion shortcut unavailable', error);
  }
}

// Closing the dashboard ends the whole program, overlays included; if the
// shutdown fails the dashboard stays open.
function handleCloseRequests() {
  return onCloseRequested(() => {
    invoke('shutdown_companion').catch((error) => console.error('Companion could not shut down', error));
  });
}

// Links to other sites (the basemap credit, the map library's credit) open in
// the system browser; the page itself never leaves the companion.
function wireOutsideLinks() {
  document.addEventListener('click', (event) => {
    const link = event.target instanceof Element ? event.target.closest('a[href]') : null;
    if (!link) return;
    const url = new URL(link.href, window.location.href);
    if (url.origin === window.location.origin || !/^https?:$/.test(url.protocol)) return;
    event.preventDefault();
    openUrl(url.href).catch((error) => console.warn('The link could not be opened', error));
  });
}

// What linking and unlinking the account sets off in the panels, in the
// order it runs at each call point.
function wireConnectionHooks() {
  onConnection('unlinking', stopVoice);
  onConnection('unlinked', loadStorage);
  onConnection('unlinked', refreshPrime);
  onConnection('paired', loadStorage);
  onConnection('paired', connectVoiceIfAutomatic);
  onConnection('failed', (text) => setStorageStatus(text, true));
}

async function startDashboard() {
  wireNavigation();
  wireOutsideLinks();
  initFriendsPanel();
  initCommandsPanel();
  wireMinimapOverlaysToggle();
  initPrimeViews();
  await registerRaiseShortcut();
  await initVoicePanel();
  await handleCloseRequests();
  wireConnectionHooks();
  wireConnectButton();
  byId('refresh-storage').addEventListener('click', () => loadStorage());
  // A token store that cannot be read leaves the account unlinked and keeps
  // what it holds; the top bar and the Storage panel's status line say why.
  const linked = await isConnected().catch((error) => {
    showConnectionProblem(error);
    return false;
  });
  paintConnection(linked, false);
  await loadStorage();
}

async function moveLegacyToken() {
  try {
    await moveTokenToProtectedStore(window.localStorage);
  } catch (error) {
    console.warn('The stored token could not be moved into the protected store', error);
  }
}

function showFatalScreen(error) {
  console.error(error);
  byId('app').innerHTML = fatalScreenMarkup(fullErrorText(error));
}

export async function startFrontEnd() {
  try {
    openChannels();
    const view = viewForLabel(windowLabel());
    setViewClass(view);
    byId('app').innerHTML = viewMarkup(view);
    await moveLegacyToken();
    if (view === 'dashboard') {
      await startDashboard();
      await startDashboardMap();
    } else if (view === 'minimap') {
      await startMinimapMap();
    } else {
      initPrimeViews();
    }
  } catch (error) {
    showFatalScreen(error);
  }
}
