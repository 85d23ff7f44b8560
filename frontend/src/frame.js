// The frame every window runs first: picks the view by the window's label,
// puts its markup into #app and starts its parts in a fixed order.
import { isConnected, moveTokenToProtectedStore } from './api.js';
import { openChannels } from './channels.js';
import { paintConnection, wireConnectButton } from './connection.js';
import { byId } from './dom.js';
import { initFriendsPanel, loadFriends } from './friends.js';
import { invoke, onCloseRequested, registerShortcut, windowLabel } from './shell.js';
import { loadStorage } from './storage.js';
import { fullErrorText } from './text.js';
import { VIEW_CLASSES, fatalScreenMarkup, viewForLabel, viewMarkup } from './views.js';

const RAISE_SHORTCUT = 'Alt+M';

const RELOAD_ON_SELECT = {
  storage: loadStorage,
  friends: loadFriends,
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

async function startDashboard() {
  wireNavigation();
  initFriendsPanel();
  await registerRaiseShortcut();
  await handleCloseRequests();
  wireConnectButton();
  byId('refresh-storage').addEventListener('click', () => loadStorage());
  paintConnection(await isConnected(), false);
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
    if (view === 'dashboard') await startDashboard();
  } catch (error) {
    showFatalScreen(error);
  }
}
