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
    const step = () => {
      const elapsed = performance.now() - startedAt;
      if (elapsed >= durationMs) {
        timer = null;
        show(degrees);
        return;
      }
      show(from + ((degrees - from) * elapsed) / durationMs);
      timer = setTimeout(step, Math.min(stepMs, durationMs - elapsed));
    };
    timer = setTimeout(step, Math.min(stepMs, durationMs));
  }

  return { turnTo, stop };
}
