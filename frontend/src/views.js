// Every window loads the same page; the window's label picks what it shows.
// This module holds the frame's markup; no DOM here.
import { commandsPanelMarkup } from './commands-view.js';
import { friendsPanelMarkup } from './friends-view.js';
import { mapPanelMarkup, minimapMarkup } from './map/markup.js';
import { primeOverlayMarkup, primePanelMarkup } from './prime-view.js';
import { storagePanelMarkup } from './storage-view.js';
import { voicePanelMarkup } from './voice-view.js';
import { escapeHtml } from './text.js';

export const PACKAGE_VERSION = '0.3.61';

export function viewForLabel(label) {
  if (label === 'minimap') return 'minimap';
  if (label === 'prime-overlay') return 'prime-overlay';
  return 'dashboard';
}

// The class set on the root element and the body for each view.
export const VIEW_CLASSES = {
  dashboard: 'dashboard-window',
  minimap: 'minimap-window',
  'prime-overlay': 'prime-overlay-window',
};

const settingsPanelMarkup = `
  <h1>Settings</h1>
  <dl>
    <dt>Open Companion</dt>
    <dd>Alt + M</dd>
    <dt>Minimap zoom</dt>
    <dd>Hover the corner map and use the mouse wheel</dd>
    <dt>Corner map overlays</dt>
    <dd><label class="settings-toggle"><input id="minimap-overlays" type="checkbox"> Show selected names, landmarks, and zones on the corner map</label></dd>
    <dt>Process lifecycle</dt>
    <dd>Closing Companion closes the corner map and disconnects embedded voice</dd>
  </dl>`;

// The seven panels in sidebar order. Panels with content bring it from their
// own modules.
export const PANELS = [
  { id: 'map', label: 'Map', content: mapPanelMarkup() },
  { id: 'friends', label: 'Friends', content: friendsPanelMarkup },
  { id: 'storage', label: 'Storage', content: storagePanelMarkup },
  { id: 'commands', label: 'Commands', content: commandsPanelMarkup },
  { id: 'voice', label: 'Voice', badge: 'draft', content: voicePanelMarkup },
  { id: 'prime', label: 'Prime Tracker', content: primePanelMarkup },
  { id: 'settings', label: 'Settings', extraClass: 'placeholder', content: settingsPanelMarkup },
];

const FIRST_PANEL = 'map';
const BASEMAP_SITE = 'https://vulnonamap.com/map/gateway';

function navItem(panel) {
  const active = panel.id === FIRST_PANEL ? ' active' : '';
  const badge = panel.badge ? `<span class="badge">${panel.badge}</span>` : '';
  return `<button class="nav-item${active}" type="button" data-panel="${panel.id}">${panel.label}${badge}</button>`;
}

function panelSection(panel) {
  const classes = ['panel', panel.extraClass, panel.id === FIRST_PANEL ? 'active' : null].filter(Boolean).join(' ');
  return `<div id="panel-${panel.id}" class="${classes}">${panel.content}</div>`;
}

export function dashboardMarkup() {
  return `<main class="dashboard-shell">
  <header class="topbar">
    <div class="brand">
      <img src="/app-icon.svg" alt="">
      <div class="brand-name"><span>TARNWICK</span><span class="brand-sub">COMPANION</span></div>
      <small class="companion-version">v${PACKAGE_VERSION}</small>
    </div>
    <div class="topbar-status">
      <p id="pairing-note" class="pairing-note" role="alert" hidden></p>
      <i class="connection-dot"></i>
      <span id="connection-label">Not connected</span>
      <button id="connect-button" class="compact" type="button">Connect Steam</button>
    </div>
  </header>
  <aside class="sidebar">
    ${PANELS.map(navItem).join('\n    ')}
    <div class="sidebar-foot">
      <div>Gateway v0.21.772</div>
      <a href="${BASEMAP_SITE}" target="_blank" rel="noreferrer">Basemap: VulnonaMAP</a>
    </div>
  </aside>
  <section class="content">
    ${PANELS.map(panelSection).join('\n    ')}
  </section>
  <div id="dialog" class="dialog-backdrop" hidden>
    <div class="dialog" role="dialog" aria-modal="true" aria-labelledby="dialog-title">
      <h2 id="dialog-title"></h2>
      <p id="dialog-copy"></p>
      <div class="dialog-actions">
        <button id="dialog-cancel" class="secondary" type="button">Cancel</button>
        <button id="dialog-confirm" class="danger" type="button">Continue</button>
      </div>
    </div>
  </div>
</main>`;
}

export function viewMarkup(view) {
  if (view === 'dashboard') return dashboardMarkup();
  if (view === 'minimap') return minimapMarkup();
  return primeOverlayMarkup();
}

// A refusal may quote the value it refused, which can be any size; past this
// many characters the screen would be a wall of text.
export const FATAL_TEXT_LIMIT = 1000;

function readableLength(text) {
  if (text.length <= FATAL_TEXT_LIMIT) return text;
  // Never end on half of a surrogate pair.
  const last = text.charCodeAt(FATAL_TEXT_LIMIT - 1);
  const end = last >= 0xd800 && last <= 0xdbff ? FATAL_TEXT_LIMIT - 1 : FATAL_TEXT_LIMIT;
  return `${text.slice(0, end)}…`;
}

// The screen that replaces the page when start-up fails: the full text of the
// failure, "Error: " included, cut to a readable length.
export function fatalScreenMarkup(fullText) {
  return '<div class="fatal-error"><h1>Tarnwick Companion could not start</h1>'
    + `<pre>${escapeHtml(readableLength(fullText))}</pre></div>`;
}
