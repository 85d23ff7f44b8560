// Hands link clicks that mean "open elsewhere" to the system's URL opener:
// a primary-button click that the page did not cancel, without Meta or Alt,
// on a link with an address whose target is "_blank" (or with Ctrl or Shift
// held), for http, https, mailto and tel addresses. Injected into every page
// of our own origin after the page bridge.
(function () {
  'use strict';

  const OPENABLE_SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];

  function nearestLink(event) {
    const path = typeof event.composedPath === 'function' ? event.composedPath() : [];
    for (const node of path) {
      if (node && typeof node.nodeName === 'string' && node.nodeName.toUpperCase() === 'A') {
        return node;
      }
    }
    return null;
  }

  function openableAddress(link) {
    const href = typeof link.href === 'string' ? link.href : '';
    if (!href) return null;
    let url;
    try {
      url = new URL(href);
    } catch {
      return null;
    }
    return OPENABLE_SCHEMES.includes(url.protocol) ? href : null;
  }

  function onClick(event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = nearestLink(event);
    if (!link) return;
    if (link.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    const address = openableAddress(link);
    if (!address) return;
    event.preventDefault();
    const shell = window.__TARNWICK__;
    if (!shell || typeof shell.invoke !== 'function') return;
    Promise.resolve()
      .then(() => shell.invoke('plugin:opener|open_url', { url: address }))
      .catch((error) => console.error('Could not open the link:', error));
  }

  // Bubbling phase on the window: every handler of the page has run first,
  // so a click the page cancelled is left alone.
  window.addEventListener('click', onClick);
})();
