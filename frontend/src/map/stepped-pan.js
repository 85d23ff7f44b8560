// Pans in fewer steps. Leaflet moves a panning map on every animation frame,
// and in the web engine's software renderer each of those frames repaints the
// whole map: a 0.24 s pan every 500 ms came to about 15 full repaints per
// position. Here the same animation (duration, easing, end point, events) is
// stepped by a timer at a lower rate; only its smoothness changes.
import L from 'leaflet';

const SteppedPosAnimation = L.PosAnimation.extend({
  initialize(stepMs) {
    this._stepMs = stepMs;
  },

  // The next step comes after one step's time, or at the end of the
  // animation if that is sooner, so the pan still ends on time.
  _animate() {
    const remaining = this._duration * 1000 - (Date.now() - this._startTime);
    this._animId = setTimeout(() => this._animate(), Math.max(0, Math.min(this._stepMs, remaining)));
    this._step();
  },

  // The library's own ending cancels an animation frame by this id; here the
  // id is a timer's, and cancelling a frame by it could drop someone else's.
  _complete() {
    clearTimeout(this._animId);
    this._inProgress = false;
    this.fire('end');
  },
});

/**
 * Makes `map`'s animated pans (panTo, panBy, setView with a pan, the
 * inertia after a drag) take `stepsPerSecond` steps a second. Everything
 * else about them is the library's: where the pan ends, its `move`/`moveend`
 * events, and `map.stop()`.
 */
export function stepPans(map, stepsPerSecond) {
  // The map creates its pan animation on the first pan and keeps it; one
  // made here first is used in its place, wired to the map the same way.
  const animation = new SteppedPosAnimation(1000 / stepsPerSecond);
  animation.on({ step: map._onPanTransitionStep, end: map._onPanTransitionEnd }, map);
  map._panAnim = animation;
  return map;
}
