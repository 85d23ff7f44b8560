// Turns the player's arrow in a few timed steps. A CSS transition of the
// turn runs at the engine's frame rate, and each of its frames repaints the
// map around the arrow in software; the engine's own lower frame rate for an
// animation could leave a window that was covered with the arrow's old
// heading. Stepped here by a timer, the turn has the same duration, linear
// pace and end, and reaches its end also while the window is not painted.

/**
 * A turner for one element: `turnTo(degrees)` turns it from the angle shown
 * now, as a transition of `rotate()` would (a turn from 350 to 10 goes back
 * through 180), over `durationMs` in `stepsPerSecond` steps a second.
 * `stop()` ends a turn where it is.
 */
export function createTurner(element, { durationMs, stepsPerSecond, initial = 0 }) {
  const stepMs = 1000 / stepsPerSecond;
  let shown = initial;
  let timer = null;

  const show = (degrees) => {
    shown = degrees;
    element.style.transform = `rotate(${degrees}deg)`;
  };

  function stop() {
    clearTimeout(timer);
    timer = null;
  }

  function turnTo(degrees) {
    stop();
    const from = shown;
    const startedAt = performance.now();
    // The step timed for the end is the end: a timer that fires a fraction
    // of a millisecond early must not add steps of its own before it.
    const schedule = (remaining) => {
      const last = remaining <= stepMs;
      timer = setTimeout(() => step(last), last ? Math.max(0, remaining) : stepMs);
    };
    const step = (last) => {
      const elapsed = performance.now() - startedAt;
      if (last || elapsed >= durationMs) {
        timer = null;
        show(degrees);
        return;
      }
      show(from + ((degrees - from) * elapsed) / durationMs);
      schedule(durationMs - elapsed);
    };
    schedule(durationMs);
  }

  return { turnTo, stop };
}
