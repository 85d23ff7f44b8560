// The one door from the page to the native side. The shell injects
// window.__TARNWICK__ before any page script runs; browser tests install a
// stand-in of the same global.

function bridge() {
  const shell = globalThis.__TARNWICK__;
  if (!shell) {
    throw new Error('The companion shell is not available in this page');
  }
  return shell;
}

export function windowLabel() {
  return bridge().label;
}

export function invoke(command, args = {}) {
  return bridge().invoke(command, args);
}
